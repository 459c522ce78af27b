// structbuild.cpp - the compile's layout of file 30 for tests.
#include "testing/structbuild/structbuild.h"

#include <algorithm>

#include "engine/structfmt.h"

namespace {

// A table of fixed-size records, 1-based, with reserved leading records.
struct Table {
  // Bytes per record; bytes grows by whole records only, so Count divides evenly.
  uint32_t size;
  std::string bytes;
  Table(uint32_t recSize, uint32_t reserved) : size(recSize), bytes(size_t(reserved) * recSize, '\0') {}
  // Includes the reserved records. Taken before an Add, it is the "first" value stored in other
  // records: member k, from 1, then has index first + k.
  uint32_t Count() const { return uint32_t(bytes.size() / size); }
  // Appends a zero record; returns its bytes.
  uint8_t* Add() {
    bytes.append(size, '\0');
    // Valid only until the next Add to the same table, which may move the bytes.
    return reinterpret_cast<uint8_t*>(&bytes[bytes.size() - size]);
  }
  uint8_t* At(uint32_t index) { return reinterpret_cast<uint8_t*>(&bytes[size_t(index - 1) * size]); }
};

// The text heaps: texts (u16 length + characters) at even offsets, byte
// strings at multiples of 8; a heap is closed when the next item would
// reach kStructHeapCut.
class Heaps {
 public:
  StructHeapRef Text(const std::string& t) {
    std::string item(2, '\0');
    // The length does not count its own two bytes: a text of 5 characters makes an item of 7.
    StructPut16(reinterpret_cast<uint8_t*>(&item[0]), uint32_t(t.size()));
    return Put(item + t, kStructAlignText);
  }
  StructHeapRef Bytes(const std::string& b) { return Put(b, kStructAlignBytes); }
  // Closes the last heap; the heaps in order.
  std::vector<std::string> Done() {
    // With nothing pending no heap is added, so a structure without items has none.
    if (!cur_.empty()) Close();
    return std::move(done_);
  }

 private:
  StructHeapRef Put(const std::string& item, uint32_t align) {
    // With 5 bytes used and an alignment of 8 the item goes to 8, and the resize below fills the
    // gap with zeros.
    uint32_t at = StructAlignUp(uint32_t(cur_.size()), align);
    // An item too long for the cut still goes into an empty heap; closing that one would gain no
    // room.
    if (at + item.size() >= kStructHeapCut && !cur_.empty()) {
      Close();
      at = 0;
    }
    cur_.resize(at, '\0');
    cur_ += item;
    // Heaps are numbered from 1, and the open one follows those in done_. StructBuildParts numbers
    // the heap parts the same way.
    return StructHeapRef{uint16_t(done_.size() + 1), uint16_t(at)};
  }
  void Close() {
    // The tail is added only on closing, so it takes no part in offsets or in the test against the
    // cut.
    done_.push_back(cur_ + std::string(kStructHeapTail, '\0'));
    cur_.clear();
  }
  std::string cur_;
  std::vector<std::string> done_;
};

}  // namespace

// Walks the files once, in spec order, appending to tables and heaps shared by all of them, so
// record indexes run on from file to file. The order of the heaps.Text and heaps.Bytes calls
// decides where each name lands. The header comes last because it needs the final sizes.
std::map<uint16_t, std::string> StructBuildParts(const StructBuildSpec& spec) {
  Table files(kStructFileSize, 0), subrecs(kStructSubrecSize, kStructSubrecBase),
      fields(kStructFieldSize, kStructFieldBase), names(kStructFieldNameSize, kStructFieldBase),
      keys(kStructKeyRecSize, kStructKeyBase), links(kStructLinkSize, kStructLinkBase),
      keyFields(kStructKeyFieldSize, kStructKeyFieldBase), subForms(kStructSubFormSize, 0),
      forms(kStructFormSize, 0);
  Heaps heaps;
  // pos is the running offset in the record buffer; it is not reset between files, and its final
  // value becomes the header's record size.
  uint32_t pos = 0, fieldCount = 0;
  // The subrecords' first records, per file.
  std::vector<uint16_t> subFirst(spec.files.size());
  for (size_t fi = 0; fi < spec.files.size(); ++fi) {
    const StructBuildFile& f = spec.files[fi];
    subFirst[fi] = uint16_t(subrecs.Count());
    const uint16_t sub0 = subFirst[fi];
    // For each subrecord of this file, the count of field records before its own; adding a field
    // number from 1 gives that field's index.
    std::vector<uint16_t> fieldFirst;
    uint8_t* fr = files.Add();
    StructPut16(fr + kStructFiNumber, f.number);
    StructPut16(fr + kStructFiRecordTree, f.recordTree);
    StructPut16(fr + kStructFiSubCount, uint32_t(f.subrecs.size()));
    StructPut16(fr + kStructFiSubFirst, sub0);
    StructPut16(fr + kStructFiSubFormCount, uint32_t(f.subrecs.size()));
    StructPut16(fr + kStructFiSubFormFirst, uint32_t(subForms.Count()));
    StructPut16(fr + kStructFiFormFirst, uint32_t(forms.Count()));
    fr[kStructFiOptions] = f.options;
    fr[kStructFiOwnStructure] = 1;
    StructPutRef(fr + kStructFiName, heaps.Text(f.name));
    // The file's record area starts at the next multiple of 8.
    pos = StructAlignUp(pos, kStructFileAlign);
    for (const StructBuildSubrec& s : f.subrecs) {
      fieldFirst.push_back(uint16_t(fields.Count()));
      uint8_t* sr = subrecs.Add();
      StructPut16(sr + kStructSrFieldCount, uint32_t(s.fields.size()));
      StructPut16(sr + kStructSrFieldFirst, fieldFirst.back());
      StructPutRef(sr + kStructSrName, heaps.Text(s.name));
      // Without a value the reference keeps the zeros from Add.
      if (!s.low.empty()) StructPutRef(sr + kStructSrLow, heaps.Bytes(s.low));
      if (!s.high.empty()) StructPutRef(sr + kStructSrHigh, heaps.Bytes(s.high));
      StructPut16(sr + kStructSrByFlag, 1);
      uint8_t* form = subForms.Add();
      form[8] = 99;   // no form record
      for (const StructBuildField& d : s.fields) {
        uint8_t* fd = fields.Add();
        fd[kStructFdLength] = d.length;
        fd[kStructFdType] = d.type;
        fd[kStructFdOpt1] = d.opt1;
        fd[kStructFdOpt2] = d.opt2;
        // Aligned before the offset is stored, advanced after: at pos 5 a field with alignment 4
        // and 4 bytes gets offset 8 and leaves pos at 12.
        pos = StructAlignUp(pos, StructFieldAlign(d.type));
        StructPut32(fd + kStructFdOffset, pos);
        pos += StructFieldBytes(d.type, d.length);
        // One name record per field record, from the same reserved base, keeps both tables on the
        // same index.
        StructPutRef(names.Add() + kStructFnName, heaps.Text(d.name));
        ++fieldCount;
      }
    }
    // Selectors, once the file's fields have their records.
    for (size_t n = 0; n < f.subrecs.size(); ++n) {
      const StructBuildSubrec& s = f.subrecs[n];
      // Looked up again by index, since later Adds may have moved the record.
      uint8_t* sr = subrecs.At(uint32_t(sub0 + n + 1));
      // The flag value is stored as it is; only real subrecord numbers are shifted by sub0.
      if (s.selSub == kStructRefSubFlag) {
        StructPut16(sr + kStructSrRefSub, kStructRefSubFlag);
      } else if (s.selSub != 0) {
        // With sub0 = 4, selSub 2 is stored as 6. If selField is set too, selSub must lie within
        // this file's subrecords, as it indexes fieldFirst.
        StructPut16(sr + kStructSrRefSub, uint32_t(sub0 + s.selSub));
        if (s.selField != 0)
          StructPut16(sr + kStructSrRefField, uint32_t(fieldFirst[s.selSub - 1] + s.selField));
      }
    }
    // Key or link fields, each naming a field of the file by its place.
    auto addFields = [&](const std::vector<StructBuildKeyField>& kfs) {
      for (const StructBuildKeyField& kf : kfs) {
        uint8_t* r = keyFields.Add();
        // With 10 field records before the subrecord, field 3 is stored as 13. A subrec of 0 or
        // beyond the file's last makes at() throw.
        StructPut16(r + kStructKfField, uint32_t(fieldFirst.at(kf.subrec - 1) + kf.field));
        r[kStructKfMaxLen] = kf.maxLen;
        r[kStructKfFlags] = kf.flags;
      }
    };
    StructPut16(fr + kStructFiKeyCount, uint32_t(f.keys.size()));
    StructPut16(fr + kStructFiKeyFirst, uint32_t(keys.Count()));
    for (const StructBuildKey& k : f.keys) {
      uint8_t* kr = keys.Add();
      StructPut16(kr + kStructKyTree, k.tree);
      // Must be read before addFields appends this key's fields. Keys and links draw on the same
      // keyFields table.
      StructPut16(kr + kStructKyFieldFirst, uint32_t(keyFields.Count()));
      kr[kStructKyFieldCount] = uint8_t(k.fields.size());
      kr[kStructKyFlags] = k.flags;
      StructPutRef(kr + kStructKyName, heaps.Text(k.name));
      addFields(k.fields);
    }
    StructPut16(fr + kStructFiLinkCount, uint32_t(f.links.size()));
    StructPut16(fr + kStructFiLinkFirst, uint32_t(links.Count()));
    for (const StructBuildLink& l : f.links) {
      uint8_t* lr = links.Add();
      // Needs no shift: the files table has no reserved records, so the place in the spec is the
      // record's index.
      StructPut16(lr + kStructLkTarget, l.target);
      StructPut16(lr + kStructLkTargetKey, l.targetKey);
      StructPut16(lr + kStructLkFieldFirst, uint32_t(keyFields.Count()));
      lr[kStructLkFieldCount] = uint8_t(l.fields.size());
      lr[kStructLkOption] = l.option;
      StructPutRef(lr + kStructLkName, heaps.Text(l.name));
      addFields(l.fields);
    }
  }

  std::map<uint16_t, std::string> parts;
  parts[kStructPartFiles] = files.bytes;
  parts[kStructPartSubrecs] = subrecs.bytes;
  parts[kStructPartFields] = fields.bytes;
  parts[kStructPartFieldNames] = names.bytes;
  parts[kStructPartKeys] = keys.bytes;
  parts[kStructPartLinks] = links.bytes;
  parts[kStructPartKeyFields] = keyFields.bytes;
  parts[kStructPartSubForms] = subForms.bytes;
  parts[kStructPartForms] = forms.bytes;
  // Done moves the heaps out, so every text and byte string must have been placed by now.
  const std::vector<std::string> heapParts = heaps.Done();
  for (size_t n = 0; n < heapParts.size(); ++n)
    parts[StructHeapPart(uint16_t(n + 1))] = heapParts[n];

  uint32_t need = 0;
  // A part of 40 bytes adds 40 / 16 + 1 = 3. The header is not in the map yet and so stays out of
  // the sum.
  for (const auto& [part, bytes] : parts) need += uint32_t(bytes.size() / 16 + 1);
  need += fieldCount / 4 + pos / 16 + 2;
  std::string header(kStructHeaderSize, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(&header[0]);
  StructPut16(h + kStructHdrMemNeed, need / 64 + 1);
  StructPut16(h + kStructHdrListNeed, 1);
  StructPut16(h + kStructHdrHeaps, uint32_t(heapParts.size()));
  StructPut32(h + kStructHdrRecordSize, pos);
  StructPut32(h + kStructHdrSerial, spec.serial);
  // Cut only after all values are written: a smaller headerSize drops the end, a larger one is
  // held to kStructHeaderSize.
  header.resize(std::min<size_t>(spec.headerSize, kStructHeaderSize));
  parts[kStructPartHeader] = header;
  return parts;
}

std::vector<StructBuildEntry> StructBuildPieces(uint16_t part, const std::string& bytes) {
  std::vector<StructBuildEntry> out;
  size_t at = 0;
  uint16_t piece = 1;
  // The body runs once even for an empty part, which gives one piece with total length 0 and no
  // data.
  do {
    // At a limit of 2000, a part of 4500 bytes gives pieces of 2000, 2000 and 500 with flags 1, 1
    // and 0.
    const size_t n = std::min<size_t>(kStructPieceMax, bytes.size() - at);
    StructBuildEntry e;
    e.key.resize(kStructKeySize);
    StructEntryKey(reinterpret_cast<uint8_t*>(&e.key[0]), part, piece++);
    e.data.resize(kStructPieceHead);
    uint8_t* d = reinterpret_cast<uint8_t*>(&e.data[0]);
    // The length of the whole part, repeated in each piece, not that of the piece.
    StructPut32(d, uint32_t(bytes.size()));
    d[4] = at + n < bytes.size() ? 1 : 0;
    e.data += bytes.substr(at, n);
    at += n;
    out.push_back(std::move(e));
  } while (at < bytes.size());
  return out;
}

std::vector<StructBuildEntry> StructBuildEntries(const std::map<uint16_t, std::string>& parts) {
  // The map's order makes the entries ascend by part number, then by piece.
  std::vector<StructBuildEntry> out;
  for (const auto& [part, bytes] : parts)
    for (StructBuildEntry& e : StructBuildPieces(part, bytes)) out.push_back(std::move(e));
  return out;
}
