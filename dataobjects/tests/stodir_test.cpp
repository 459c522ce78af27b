// stodir_test.cpp - directory and path operations on a job session of the
// running server, checked against a model: create, rename, move and delete
// (with content), clashes by kind and case, a move into a descendant, find
// modes, paths, generated names, a damaged back-link cycle; then the
// element file read by a TCP client and decoded on its own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dataobjects/stobin.h"
#include "dataobjects/stocontent.h"
#include "dataobjects/tests/stotest.h"

namespace {

using namespace reqtest;
using namespace stotest;

using tModel = std::set<std::pair<std::string, int>>;   // path, kind

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

// The tree that the entries of 65010 describe, decoded without the
// implementation: paths through the back links.
tModel Decode(const std::map<std::string, std::string>& entries, std::string* error) {
  struct Elm { uint32_t container; int kind; std::string name; uint32_t id; };
  std::vector<Elm> elms;
  std::map<uint32_t, std::pair<std::string, uint32_t>> backLinks;   // id -> name, parent
  for (const auto& [key, data] : entries) {
    Elm e{Be32(key, 0), uint8_t(key[4]), {}, 0};
    const std::string upper = key.substr(5, key.size() - 6);
    const size_t z = data.find('\0');
    e.name = data.substr(0, z);
    e.id = Le32(data, z + 1);
    if (Upper(e.name) != upper) *error += "key name " + upper + ";";
    if (e.kind == 0) backLinks[e.container] = {e.name, e.id};
    else elms.push_back(e);
  }
  auto path = [&](uint32_t id) {
    std::string p;
    for (int depth = 0; id != 0 && depth < 100; ++depth) {
      auto it = backLinks.find(id);
      if (it == backLinks.end()) return std::string("?");
      p = "\\" + it->second.first + p;
      id = it->second.second;
    }
    return p;
  };
  tModel out;
  for (const Elm& e : elms) {
    out.insert({path(e.container) + "\\" + e.name, e.kind});
    if (e.kind == 1 && !backLinks.count(e.id)) *error += "no back link " + e.name + ";";
  }
  if (backLinks.size() != size_t(std::count_if(elms.begin(), elms.end(),
                                               [](const Elm& e) { return e.kind == 1; })))
    *error += "stray back links;";
  return out;
}

class StoDir : public ReqServer {};

TEST_F(StoDir, OperationsAgreeWithTheModel) {
  TestDbClient& c = Client();
  tModel model;
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    ASSERT_EQ(0, st.init);
    auto mkdir = [&](const char* parent, const char* name, int want = 0) {
      cDbaStoDir p;
    st.Dir(parent, &p);
      cDbaStoDir d(name);
      EXPECT_EQ(want, StoDirCreateDir(&p, &d, 0)) << parent << " " << name;
      if (want == 0) model.insert({std::string(parent == std::string("\\") ? "" : parent) + "\\" + name, 1});
    };
    auto mkobj = [&](const char* parent, const char* name, int want = 0) {
      cDbaStoDir p;
    st.Dir(parent, &p);
      cDbaStoObj o(0, name);
      EXPECT_EQ(want, StoDirCreateObj(&p, &o, 0)) << parent << " " << name;
      if (want == 0) model.insert({std::string(parent == std::string("\\") ? "" : parent) + "\\" + name, 2});
    };
    mkdir("\\", "dialog");
    mkdir("\\", "A");
    mkdir("\\A", "B");
    mkdir("\\A\\B", "C");
    mkobj("\\A", "form1");
    mkobj("\\A\\B", "form2");
    mkobj("\\A\\B\\C", "deep");
    // Clashes: by kind (6) and by case (the key's upper-case name).
    mkobj("\\A", "b", kStoOtherKind);
    mkdir("\\A", "FORM1", kStoOtherKind);
    mkobj("\\A", "Form1", kReqExists);
    mkdir("\\A", "b", kReqExists);

    // Paths, depth, resolving.
    cDbaStoDir a, b;
    st.Dir("\\A", &a);
    st.Dir("\\A\\B", &b);
    cDbaStoObj deep(0, "deep");
    cDbaStoDir cdir;
    st.Dir("\\A\\B\\C", &cdir);
    ASSERT_EQ(0, StoDirFind(&cdir, &deep, 0));
    std::unique_ptr<char[]> text(StoElmPathText(&deep));
    EXPECT_STREQ("\\A\\B\\C\\deep", text.get());
    EXPECT_EQ(3, StoElmDepth(&deep));
    cDbaStoDir r;
    EXPECT_EQ(0, StoPathResolve(&st.h, &r, "\\"));
    EXPECT_EQ(0u, r.id);
    EXPECT_EQ(0, StoPathResolve(&st.h, &r, "\\A\\B\\"));
    EXPECT_EQ(b.id, r.id);
    EXPECT_EQ(kStoNone, StoPathResolve(&st.h, &r, "dialog"));
    EXPECT_EQ(kStoNone, StoPathResolve(&st.h, &r, "\\A\\nothing"));
    cDbaStoObj found;
    EXPECT_EQ(0, StoPathFindObj(&st.h, &found, "\\A\\B\\form2"));
    EXPECT_STREQ("form2", found.name);

    // Find modes.
    cDbaStoDir empty;
    st.Dir("\\dialog", &empty);
    cDbaStoObj first;
    EXPECT_EQ(kStoNone, StoDirFind(&empty, &first, kStoFindFirst));
    cDbaStoDir sub;
    EXPECT_EQ(0, StoDirFind(&a, &sub, kStoFindFirst));
    EXPECT_STREQ("B", sub.name);
    cDbaStoObj last;
    EXPECT_EQ(0, StoDirFind(&a, &last, kStoFindLast));   // though B's entries follow
    EXPECT_STREQ("form1", last.name);

    // Rename a directory: its back link follows.
    EXPECT_EQ(0, StoDirRenameDir(&a, &b, "Bee"));
    text.reset(StoElmPathText(&deep));
    EXPECT_STREQ("\\A\\Bee\\C\\deep", text.get());
    cDbaStoObj f1(0, "form1");
    EXPECT_EQ(kStoOtherKind, StoDirRenameDir(&a, &b, "FORM1"));
    EXPECT_STREQ("Bee", b.name);
    for (const char* p : {"\\A\\B", "\\A\\B\\C", "\\A\\B\\form2", "\\A\\B\\C\\deep"}) {
      std::string s = p;
      auto it = model.find({s, s == "\\A\\B" || s == "\\A\\B\\C" ? 1 : 2});
      ASSERT_TRUE(it != model.end()) << p;
      const int kind = it->second;
      model.erase(it);
      model.insert({"\\A\\Bee" + s.substr(4), kind});
    }

    // A move into its own descendant or itself is refused; into the root works.
    cDbaStoDir bee, cc, root;
    st.Dir("\\A\\Bee", &bee);
    st.Dir("\\A\\Bee\\C", &cc);
    st.Dir("\\", &root);
    EXPECT_EQ(kStoErrInside, StoDirMoveDir(&a, &bee, &cc));
    cDbaStoDir aa;
    st.Dir("\\A", &aa);
    EXPECT_EQ(kStoErrInside, StoDirMoveDir(&root, &aa, &cc));
    EXPECT_EQ(0, StoDirMoveDir(&a, &bee, &root));
    cDbaStoDir moved;
    st.Dir("\\Bee\\C", &moved);
    EXPECT_EQ(cc.id, moved.id);
    text.reset(StoElmPathText(&deep));
    EXPECT_STREQ("\\Bee\\C\\deep", text.get());
    tModel next;
    for (auto [p, k] : model) next.insert({p.rfind("\\A\\Bee", 0) == 0 ? p.substr(2) : p, k});
    model = next;
    // A move that meets the other kind's name changes nothing.
    cDbaStoObj clash(0, "A");
    cDbaStoDir beeNow;
    st.Dir("\\Bee", &beeNow);
    EXPECT_EQ(0, StoDirCreateObj(&beeNow, &clash, 0));
    model.insert({"\\Bee\\A", 2});
    EXPECT_EQ(kStoOtherKind, StoDirMoveObj(&beeNow, &clash, &root));
    // An object moves.
    cDbaStoObj form1(0, "form1");
    cDbaStoDir dialog;
    st.Dir("\\dialog", &dialog);
    EXPECT_EQ(0, StoDirMoveObj(&a, &form1, &dialog));
    model.erase({"\\A\\form1", 2});
    model.insert({"\\dialog\\form1", 2});

    // Delete: a directory with something in it only with its content.
    cDbaStoDir beeDel("Bee");
    EXPECT_EQ(kStoErrNotEmpty, StoDirDeleteDir(&root, &beeDel, false));
    EXPECT_EQ(0, StoDirDeleteDir(&root, &beeDel, true));
    for (auto it = model.begin(); it != model.end();)
      it = it->first.rfind("\\Bee", 0) == 0 ? model.erase(it) : std::next(it);
    cDbaStoDir gone;
    // Not found: the read met the next greater directory ("dialog").
    EXPECT_EQ(kReqGroup200, StoPathResolve(&st.h, &gone, "\\Bee"));

    // Generated names.
    cDbaStoObj temp;
    EXPECT_EQ(0, StoDirCreateObjTemp(&dialog, &temp, 0));
    EXPECT_EQ(13u, std::strlen(temp.name));
    EXPECT_EQ('~', temp.name[0]);
    char user[5];
    std::snprintf(user, sizeof user, "%04x", unsigned(st.req.userId));
    EXPECT_EQ(std::string(user), std::string(temp.name + 1, 4));
    EXPECT_EQ(kStoFlagGenerated, temp.flags & kStoFlagGenerated);
    model.insert({std::string("\\dialog\\") + temp.name, 2});
  });
  std::string error;
  EXPECT_EQ(model, Decode(Entries(c, kStoFileObjects), &error));
  EXPECT_EQ("", error);
}

TEST_F(StoDir, ProtectedElementsAndADamagedCycle) {
  TestDbClient& c = Client();
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    ASSERT_EQ(0, st.init);
    cDbaStoDir x("X"), y("Y");
    ASSERT_EQ(0, StoDirCreateDir(&st.root, &x, 0));
    ASSERT_EQ(0, StoDirCreateDir(&x, &y, 0));
    cDbaStoObj o(0, "keep");
    ASSERT_EQ(0, StoDirCreateObj(&y, &o, 0));
    ASSERT_EQ(0, StoElmSetFlags(&o, kStoFlagProtected, true));
    cDbaStoObj again(0, "keep");
    EXPECT_EQ(kStoErrProtected, StoDirDeleteObj(&y, &again));
    // A directory holding what cannot be deleted stays, with its back link.
    cDbaStoDir xd;
    st.Dir("\\X", &xd);
    EXPECT_EQ(kStoErrNotEmpty, StoDirDeleteDir(&st.root, &xd, true));
    cDbaStoDir still;
    st.Dir("\\X\\Y", &still);
    EXPECT_EQ(y.id, still.id);

    // Damage: Y's back link names Y itself as its parent's child and X's
    // points at Y, a cycle; the walks end with an error.
    cDbaStoBln bl(0, "X");
    StoBind(&bl, &st.root);
    bl.id = y.id;
    ASSERT_EQ(0, bl.Write(x.id));
    ASSERT_EQ(0, ReqNetKeyReplace(&st.req, kStoFileObjects, 4));
    EXPECT_EQ(kStoErrLoop, StoElmDepth(&again));
    EXPECT_EQ(nullptr, StoElmPathText(&again));
    cDbaStoDir yy;
    st.Dir("\\X\\Y", &yy);
    cDbaStoDir xx;
    st.Dir("\\X", &xx);
    EXPECT_NE(0, StoDirMoveDir(&st.root, &xx, &yy));
  });
}

}  // namespace
