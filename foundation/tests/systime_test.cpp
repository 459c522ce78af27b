// Dates and times against std::chrono's civil calendar, the packed calendar's
// own leap rule, and the local zone in child processes with their own TZ.
#include "foundation/systime.h"

#include "foundation/syserr.h"
#include "platform/pf_clock.h"
#include "testing/child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono;

constexpr sys_days k1601 = sys_days{year{1601} / January / 1};

// 64-bit time of a civil day plus milliseconds, computed by chrono alone.
uint64_t TimeOfDays(sys_days d, int64_t msOfDay = 0) {
  // Needs d on or after 1601-01-01: an earlier day would give a negative count, which the cast
  // turns into a huge unsigned one.
  return uint64_t((d - k1601).count()) * kSysTimePerDay + uint64_t(msOfDay) * kSysTimePerMs;
}

// ISO 8601 week by the Thursday rule: the week belongs to the year of its
// Thursday and counts from that year's first Thursday.
void IsoWeekOf(sys_days d, int* isoYear, int* isoWeek) {
  unsigned wd = weekday{d}.iso_encoding();
  // iso_encoding counts Monday as 1 to Sunday as 7, so this lands on the Thursday of the same
  // week. For 2005-01-01, a Saturday, it is 2004-12-30, 364 days after 2004-01-01, and 364 / 7 + 1
  // gives week 53 of 2004.
  sys_days thursday = d + days{4 - int(wd)};
  year_month_day ty{thursday};
  sys_days jan1 = sys_days{ty.year() / January / 1};
  *isoYear = int(ty.year());
  *isoWeek = int((thursday - jan1).count() / 7 + 1);
}

std::string DateText(SysDate d) {
  char b[32];
  std::snprintf(b, sizeof b, "%d-%02d-%02d", 1900 + d.year, d.month, d.day);
  return b;
}

// Covers the zero field too, so a stray value there counts as a difference.
bool SameDate(SysDate a, SysDate b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Every day 1900-2154 of the packed calendar: day numbers, their inverse,
// weekdays and validity against chrono. The packed calendar has one day more
// than the real one, 1900-02-29, so day numbers after it are one higher.
TEST(SysTimePacked, EveryDayAgreesWithTheCivilCalendar) {
  const sys_days k1900 = sys_days{year{1900} / January / 1};
  int32_t expectNumber = 0;
  for (int y = 1900; y <= 2154; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= 31; ++d) {
        // May be no real date, such as 02-30; chrono allows that and ok() tells. It must not be
        // turned into sys_days before that check.
        year_month_day civil{year{y}, month{unsigned(m)}, day{unsigned(d)}};
        bool fake = y == 1900 && m == 2 && d == 29;   // exists only here
        SysDate date{};
        int made = SysTimeMakeDate(y, m, d, &date);
        ASSERT_EQ(civil.ok() || fake ? 1 : 0, made) << y << "-" << m << "-" << d;
        if (!made) continue;
        ++expectNumber;   // days in order, each one after the last

        SCOPED_TRACE(DateText(date));
        // 1900-02-29 is 31 + 29 = 60. For 1900-03-01 chrono counts 59 days since January 1; plus 1
        // because numbering starts at 1, plus 1 for the extra day, makes 61. This ties the plain
        // counter to chrono.
        int32_t fromChrono = fake ? 60
                                  : int32_t((sys_days{civil} - k1900).count()) + 1 +
                                        (sys_days{civil} >= sys_days{year{1900} / March / 1});
        ASSERT_EQ(fromChrono, expectNumber);
        ASSERT_EQ(expectNumber, SysTimeDateToDays(date));

        // Filled with 9s so that a field the call fails to write would show.
        SysDate back{9, 9, 9, 9};
        ASSERT_EQ(1, SysTimeDaysToDate(&back, expectNumber));
        ASSERT_TRUE(SameDate(date, back)) << DateText(back);

        SysDate byByte{};   // the year given as year byte works the same
        ASSERT_EQ(1, SysTimeMakeDate(y - 1900, m, d, &byByte));
        ASSERT_TRUE(SameDate(date, byByte));

        // Weekdays follow the day numbers, real from 1900-03-01 on.
        if (!fake && sys_days{civil} >= sys_days{year{1900} / March / 1}) {
          // SysTimeWeekday counts Monday as 0, one less than the ISO number.
          ASSERT_EQ(int(weekday{sys_days{civil}}.iso_encoding()) - 1, SysTimeWeekday(date));
        }

        // To the 64-bit time and back, at UTC; 1900-02-29 becomes 03-01.
        sys_days real = fake ? sys_days{year{1900} / March / 1} : sys_days{civil};
        SysClock noon{12, 30, 15, 25};
        uint64_t t = 0;
        ASSERT_EQ(1, SysTimeFromDateClock(&t, &date, &noon, 0));
        ASSERT_EQ(TimeOfDays(real, ((12 * 60 + 30) * 60 + 15) * 1000 + 250), t);
        SysDate d2{};
        SysClock c2{};
        ASSERT_EQ(1, SysTimeToDateClock(&d2, &c2, t, 1, 0));
        ASSERT_EQ(DateText(fake ? SysDate{0, 3, 1, 0} : date), DateText(d2));
        ASSERT_EQ(0, std::memcmp(&noon, &c2, sizeof noon));

        // Seconds since 1970 of the same day, split in UTC.
        int64_t unix = (real - sys_days{year{1970} / January / 1}).count() * 86400 + 3600;
        SysDate d3{};
        SysClock c3{};
        // The last argument has the opposite sense to that of SysTimeToDateClock: here 1 means
        // UTC, there 0 does. For days before 1970 unix is negative, and the split still has to
        // give hour 1 of the same day.
        ASSERT_EQ(1, SysTimeUnixToDateClock(&d3, &c3, unix, 1, 1));
        ASSERT_EQ(year_month_day{real}, (year_month_day{year{1900 + d3.year},
                                                          month{d3.month}, day{d3.day}}));
        ASSERT_EQ(1, c3.hour);
      }
    }
  }
  // 255 years of 365 days are 93075 days; 62 real leap days (1900 and 2100 have none) and the
  // extra 1900-02-29 make 93138.
  EXPECT_EQ(93138, expectNumber);   // 2154-12-31
  SysDate none{7, 7, 7, 0};
  // Numbers outside 1 to 93138 are refused and leave the date as it was.
  EXPECT_EQ(0, SysTimeDaysToDate(&none, 0));
  EXPECT_EQ(0, SysTimeDaysToDate(&none, expectNumber + 1));
  EXPECT_TRUE(SameDate(SysDate{7, 7, 7, 0}, none));
}

// The 64-bit forms over 1601-30000: a sample of days spread over the range,
// plus every day of the years where the leap rules turn, each at a random
// time of day.
TEST(SysTime64, PartsIsoWeeksAndUnixAgreeWithChronoOverTheWholeRange) {
  std::vector<int64_t> dayCounts;
  const sys_days last = sys_days{year{30000} / December / 31};
  // 641 leaves 4 when divided by 7, so successive samples pass through all weekdays. The last day
  // is added separately because the stride need not hit it.
  for (int64_t n = 0; n <= (last - k1601).count(); n += 641) dayCounts.push_back(n);
  dayCounts.push_back((last - k1601).count());
  for (int y : {1601, 1700, 1900, 1970, 2000, 2004, 2100, 2400, 9999, 29999, 30000}) {
    sys_days b = sys_days{year{y} / January / 1}, e = sys_days{year{y} / December / 31};
    // A week on either side takes in the days whose ISO year differs from their calendar year. The
    // bounds cut this off at both ends of the range.
    for (sys_days d = b - days{7}; d <= e + days{7} && d <= last; d += days{1})
      if (d >= k1601) dayCounts.push_back((d - k1601).count());
  }
  std::mt19937_64 rng(1103);
  for (int64_t n : dayCounts) {
    sys_days d = k1601 + days{n};
    year_month_day ymd{d};
    int64_t ms = int64_t(rng() % 86400000);
    uint64_t t = TimeOfDays(d, ms);
    SCOPED_TRACE(testing::Message() << int(ymd.year()) << "-" << unsigned(ymd.month()) << "-"
                                    << unsigned(ymd.day()) << " +" << ms << "ms");
    SysTimeParts p;
    SysTimeToParts(&p, 0, t);
    ASSERT_EQ(int(ymd.year()), p.year);
    ASSERT_EQ(int(unsigned(ymd.month())), p.month);
    ASSERT_EQ(int(unsigned(ymd.day())), p.day);
    ASSERT_EQ(ms / 3600000, p.hour);
    ASSERT_EQ(ms / 60000 % 60, p.minute);
    ASSERT_EQ(ms / 1000 % 60, p.second);
    ASSERT_EQ(ms % 1000, p.ms);
    ASSERT_EQ(ymd.year().is_leap() ? 1 : 0, p.leap);
    // Unlike in the packed calendar, the weekday here is the ISO number, Monday 1 to Sunday 7.
    ASSERT_EQ(int(weekday{d}.iso_encoding()), p.weekday);
    int isoYear = 0, isoWeek = 0;
    IsoWeekOf(d, &isoYear, &isoWeek);
    ASSERT_EQ(isoYear, p.isoYear);
    ASSERT_EQ(isoWeek, p.isoWeek);
    ASSERT_EQ(0, p.offset);
    ASSERT_EQ(1, SysTimeCheckParts(&p));

    uint64_t back = 0;
    ASSERT_EQ(1, SysTimeFromParts(&back, &p));
    ASSERT_EQ(t, back);
    SysTimeParts east = p;   // an offset moves the instant the other way
    east.offset = 90;
    ASSERT_EQ(1, SysTimeFromParts(&back, &east));
    ASSERT_EQ(t - 90 * kSysTimePerMin, back);

    auto sinceEpoch = sys_time<milliseconds>{d + milliseconds{ms}} - sys_days{year{1970} / 1 / 1};
    // duration_cast cuts towards zero, so half a second before 1970 has to give 0 and not -1.
    ASSERT_EQ(duration_cast<seconds>(sinceEpoch).count(), SysTimeToUnix(t));
  }
}

TEST(SysTime64, IsoWeeksAtTheTurnOfTheYear) {
  struct Case { int y, m, d, isoYear, isoWeek, weekday; };
  // 2008-12-29 is a Monday whose Thursday is 2009-01-01, so it already belongs to week 1 of 2009.
  // 2010-01-03 is a Sunday whose Thursday, 2009-12-31, keeps it in week 53 of 2009.
  const Case kCases[] = {
      {2005, 1, 1, 2004, 53, 6}, {2005, 1, 3, 2005, 1, 1},  {2008, 12, 29, 2009, 1, 1},
      {2010, 1, 3, 2009, 53, 7}, {2020, 12, 31, 2020, 53, 4}, {2021, 1, 4, 2021, 1, 1},
      {2000, 1, 1, 1999, 52, 6}, {1601, 1, 1, 1601, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    // The order is year, month, day, hour, minute, second, ms, leap, isoYear, isoWeek, weekday,
    // offset. SysTimeNormParts derives the four before offset from the date.
    SysTimeParts p{c.y, c.m, c.d, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(1, SysTimeNormParts(&p));
    EXPECT_EQ(c.isoYear, p.isoYear);
    EXPECT_EQ(c.isoWeek, p.isoWeek);
    EXPECT_EQ(c.weekday, p.weekday);
  }
}

TEST(SysTimeParts, CheckNormAndMonthDays) {
  // A leap day with the clock and the offset at their upper limits, so changing one field is
  // enough to make it invalid. The year 1900 fails because it has no February 29; 1600 is a leap
  // year, so its refusal comes from the range alone.
  const SysTimeParts ok{2000, 2, 29, 23, 59, 59, 999, 0, 0, 0, 0, 720};
  // field is the position of the member to replace, with -1 for none: 0 is the year and 11 the
  // offset.
  struct Case { const char* what; int field; int value; int want; };
  const Case kCases[] = {
      {"valid as given", -1, 0, 1},  {"year 1600", 0, 1600, 0},   {"year 30001", 0, 30001, 0},
      {"year 30000", 0, 30000, 1},   {"year 1604", 0, 1604, 1},   {"month 0", 1, 0, 0},
      {"month 13", 1, 13, 0},        {"day 0", 2, 0, 0},          {"day 30 Feb 2000", 2, 30, 0},
      {"1900 no leap", 0, 1900, 0},  {"hour 24", 3, 24, 0},       {"hour -1", 3, -1, 0},
      {"minute 60", 4, 60, 0},       {"second 60", 5, 60, 0},     {"ms 1000", 6, 1000, 0},
      {"offset 721", 11, 721, 0},    {"offset -720", 11, -720, 1}, {"offset -721", 11, -721, 0},
      {"derived ignored", 9, 99, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SysTimeParts p = ok;
    // Addressing the members by number relies on SysTimeParts being a plain run of int32_t without
    // padding.
    if (c.field >= 0) reinterpret_cast<int32_t*>(&p)[c.field] = c.value;
    EXPECT_EQ(c.want, SysTimeCheckParts(&p));
    uint64_t t = 77;
    EXPECT_EQ(c.want, SysTimeFromParts(&t, &p));
    if (!c.want) {
      EXPECT_EQ(77u, t);   // refused parts leave the time alone
    }
    SysTimeParts before = p;
    EXPECT_EQ(c.want, SysTimeNormParts(&p));
    if (!c.want) {
      EXPECT_EQ(0, std::memcmp(&before, &p, sizeof p));
    }
  }

  // Normalising keeps the fields, clears the offset, fills the derived ones.
  SysTimeParts p{2024, 3, 15, 10, 20, 30, 400, 0, 0, 0, 0, -300};
  ASSERT_EQ(1, SysTimeNormParts(&p));
  // The hour stays 10 although the offset goes from -300 to 0: the fields are not converted, just
  // stripped of the offset.
  const SysTimeParts want{2024, 3, 15, 10, 20, 30, 400, 1, 2024, 11, 5, 0};
  EXPECT_EQ(0, std::memcmp(&want, &p, sizeof p));

  struct Month { int y, m, want; };
  const Month kMonths[] = {{2000, 2, 29}, {1900, 2, 28}, {2100, 2, 28}, {2024, 2, 29},
                           {2023, 4, 30}, {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0}};
  for (const Month& c : kMonths) {
    SysTimeParts q{c.y, c.m, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(c.want, SysTimeMonthDays(&q)) << c.y << "-" << c.m;
  }
}

TEST(SysTimePacked, EdgeCases) {
  EXPECT_EQ(1, SysTimeDateToDays(SysDate{0, 1, 1, 0}));
  EXPECT_EQ(60, SysTimeDateToDays(SysDate{0, 2, 29, 0}));
  EXPECT_EQ(61, SysTimeDateToDays(SysDate{0, 3, 1, 0}));
  EXPECT_EQ(5, SysTimeWeekday(SysDate{100, 1, 1, 0}));   // 2000-01-01, a Saturday
  EXPECT_EQ(0, SysTimeDateToDays(SysDate{0, 0, 0, 0}));   // the empty date
  EXPECT_EQ(0, SysTimeDateToDays(SysDate{100, 13, 1, 0}));

  // The year may be 0 to 254, counted from 1900, or 1900 to 2154 in full, so 200 is 2100 and has
  // no February 29. 255, 1899 and 2155 lie outside both ranges.
  struct Make { int y, m, d, want; };
  const Make kMakes[] = {
      {2000, 2, 29, 1}, {2100, 2, 29, 0}, {1999, 2, 29, 0}, {1900, 2, 29, 1}, {100, 2, 29, 1},
      {200, 2, 29, 0},  {0, 1, 1, 1},     {254, 12, 31, 1}, {2154, 12, 31, 1}, {255, 1, 1, 0},
      {2155, 1, 1, 0},  {-1, 1, 1, 0},    {2000, 0, 1, 0},  {2000, 13, 1, 0}, {2000, 1, 0, 0},
      {2000, 4, 31, 0}, {2000, 1, 32, 0}, {1899, 1, 1, 0},
  };
  for (const Make& c : kMakes) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    SysDate d{9, 9, 9, 9};
    EXPECT_EQ(c.want, SysTimeMakeDate(c.y, c.m, c.d, &d));
    if (c.want) {
      EXPECT_EQ(c.y >= 1900 ? c.y - 1900 : c.y, d.year);
      EXPECT_EQ(0, d.zero);
    } else {
      EXPECT_TRUE(SameDate(SysDate{9, 9, 9, 9}, d));
    }
  }

  // 24:00 is refused here, though SysTimeFromDateClock accepts such a clock and the conversions
  // from seconds or milliseconds produce it for the end of a day.
  struct MakeClock { int h, m, s, hs, want; };
  const MakeClock kClocks[] = {{0, 0, 0, 0, 1},  {23, 59, 59, 99, 1}, {24, 0, 0, 0, 0},
                               {0, 60, 0, 0, 0}, {0, 0, 60, 0, 0},    {0, 0, 0, 100, 0},
                               {-1, 0, 0, 0, 0}};
  for (const MakeClock& c : kClocks) {
    SysClock k{1, 1, 1, 1};
    EXPECT_EQ(c.want, SysTimeMakeClock(c.h, c.m, c.s, c.hs, &k)) << c.h << ":" << c.m;
    if (c.want) {
      EXPECT_EQ(c.hs, k.hundredths);
    }
  }

  // A time in 2155 gives 0 and writes nothing; without a date it is fine.
  uint64_t t2155 = TimeOfDays(sys_days{year{2155} / January / 1}, 3600000);
  SysDate d{1, 2, 3, 0};
  SysClock c{4, 5, 6, 7};
  EXPECT_EQ(0, SysTimeToDateClock(&d, &c, t2155, 1, 0));
  EXPECT_TRUE(SameDate(SysDate{1, 2, 3, 0}, d));
  EXPECT_EQ(4, c.hour);
  // Leaving out the date removes the range limit, since the clock alone can express any time of
  // day.
  EXPECT_EQ(1, SysTimeToDateClock(nullptr, &c, t2155, 1, 0));
  EXPECT_EQ(1, c.hour);
  uint64_t t1899 = TimeOfDays(sys_days{year{1899} / December / 31});
  EXPECT_EQ(0, SysTimeToDateClock(&d, nullptr, t1899, 0, 0));

  // Without seconds the clock keeps hour and minute only.
  uint64_t t = TimeOfDays(sys_days{year{2000} / 6 / 7}, ((13 * 60 + 14) * 60 + 15) * 1000 + 678);
  ASSERT_EQ(1, SysTimeToDateClock(&d, &c, t, 0, 0));
  EXPECT_EQ(13, c.hour);
  EXPECT_EQ(14, c.minute);
  EXPECT_EQ(0, c.second);
  EXPECT_EQ(0, c.hundredths);
  ASSERT_EQ(1, SysTimeToDateClock(&d, &c, t, 1, 0));
  EXPECT_EQ(15, c.second);
  // 678 ms are cut to 67 hundredths, not rounded to 68.
  EXPECT_EQ(67, c.hundredths);

  // 24:00:00.00 is midnight of the same day; missing parts count as 0 (and a
  // month or day of 0 as 1).
  struct From { SysDate date; bool hasDate; SysClock clock; bool hasClock; int want;
                sys_days day; int64_t ms; };
  const From kFrom[] = {
      {{100, 5, 6, 0}, true, {24, 0, 0, 0}, true, 1, sys_days{year{2000} / 5 / 6}, 0},
      {{100, 5, 6, 0}, true, {0, 0, 0, 0}, false, 1, sys_days{year{2000} / 5 / 6}, 0},
      {{0, 0, 0, 0}, false, {1, 2, 3, 4}, true, 1, sys_days{year{1900} / 1 / 1}, 3723040},
      {{100, 0, 0, 0}, true, {0, 0, 0, 0}, false, 1, sys_days{year{2000} / 1 / 1}, 0},
      {{255, 1, 1, 0}, true, {0, 0, 0, 0}, false, 0, {}, 0},
      {{100, 13, 1, 0}, true, {0, 0, 0, 0}, false, 0, {}, 0},
      {{100, 1, 32, 0}, true, {0, 0, 0, 0}, false, 0, {}, 0},
      {{100, 1, 1, 0}, true, {25, 0, 0, 0}, true, 0, {}, 0},
      {{100, 1, 1, 0}, true, {0, 60, 0, 0}, true, 0, {}, 0},
      {{100, 1, 1, 0}, true, {0, 0, 0, 100}, true, 0, {}, 0},
  };
  for (const From& f : kFrom) {
    SCOPED_TRACE(DateText(f.date) + " " + std::to_string(f.clock.hour));
    uint64_t got = 5;
    EXPECT_EQ(f.want, SysTimeFromDateClock(&got, f.hasDate ? &f.date : nullptr,
                                           f.hasClock ? &f.clock : nullptr, 0));
    EXPECT_EQ(f.want ? TimeOfDays(f.day, f.ms) : 5u, got);
  }

  struct ClockCase { SysClock c; int32_t sec, ms; };
  // 12:34:56.78 is 43200 + 2040 + 56 = 45296 seconds. The seconds drop the hundredths, so
  // converting them back yields whole, while the milliseconds restore the full clock.
  const ClockCase kClockCases[] = {{{0, 0, 0, 0}, 0, 0},
                                   {{12, 34, 56, 78}, 45296, 45296780},
                                   {{23, 59, 59, 99}, 86399, 86399990}};
  for (const ClockCase& k : kClockCases) {
    EXPECT_EQ(k.sec, SysTimeClockToSec(k.c));
    EXPECT_EQ(k.ms, SysTimeClockToMs(k.c));
    SysClock s{};
    const SysClock whole{k.c.hour, k.c.minute, k.c.second, 0};
    ASSERT_EQ(1, SysTimeSecToClock(&s, k.sec));
    EXPECT_EQ(0, std::memcmp(&s, &whole, 4));
    ASSERT_EQ(1, SysTimeMsToClock(&s, k.ms));
    EXPECT_EQ(0, std::memcmp(&s, &k.c, 4));
  }
  SysClock end{};
  EXPECT_EQ(1, SysTimeSecToClock(&end, 86400));
  EXPECT_EQ(24, end.hour);
  EXPECT_EQ(1, SysTimeMsToClock(&end, 86400000));
  EXPECT_EQ(24, end.hour);
  SysClock keep{1, 2, 3, 4};
  // One unit past the full day, or a negative value, is refused and must leave keep untouched.
  EXPECT_EQ(0, SysTimeSecToClock(&keep, 86401));
  EXPECT_EQ(0, SysTimeSecToClock(&keep, -1));
  EXPECT_EQ(0, SysTimeMsToClock(&keep, 86400001));
  EXPECT_EQ(1, keep.hour);
}

TEST(SysTime64, DiffUnitsAndUnixBefore1970) {
  const uint64_t t1 = TimeOfDays(sys_days{year{2000} / 1 / 1});
  struct Case { uint64_t t2; int unit; uint64_t want; };
  // Results are whole units, cut downwards: one tick short of a day is 0 days, and 125 seconds are
  // 2 minutes. Unit 9 gives the raw difference, just like kSysTimeUnitRaw.
  const Case kCases[] = {
      {t1 + kSysTimePerDay, kSysTimeUnitDay, 1},
      {t1 + kSysTimePerDay - 1, kSysTimeUnitDay, 0},
      {t1 + 3 * kSysTimePerHour + 5, kSysTimeUnitHour, 3},
      {t1 + 125 * kSysTimePerSec, kSysTimeUnitMin, 2},
      {t1 + 125 * kSysTimePerSec, kSysTimeUnitSec, 125},
      {t1 + 125 * kSysTimePerSec, kSysTimeUnitMs, 125000},
      {t1 + 1234, kSysTimeUnitRaw, 1234},
      {t1 + 1234, 9, 1234},
      {t1 - 1, kSysTimeUnitRaw, UINT64_MAX},   // unsigned, as the stored form
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, SysTimeDiff(t1, c.t2, c.unit)) << c.unit;

  EXPECT_EQ(0, SysTimeToUnix(kSysTime1601To1970));
  EXPECT_EQ(-1, SysTimeToUnix(kSysTime1601To1970 - kSysTimePerSec));
  // Time 0 is 1601-01-01, which lies 134774 days of 86400 seconds before 1970.
  EXPECT_EQ(-11644473600, SysTimeToUnix(0));
}

TEST(SysTimeCounters, ElapsedMicrosTicksAndNow) {
  struct Case { uint64_t stamp, now; int restamp; uint64_t want, stampAfter; };
  // If now lies behind the stamp the result is 0, not a wrapped huge number. restamp still moves
  // the stamp back to now, so the next measurement starts from the lower counter.
  const Case kCases[] = {
      {100, 150, 0, 50, 100}, {100, 150, 1, 50, 150},
      {100, 50, 0, 0, 100},   {100, 50, 1, 0, 50},   // the counter went back
      {7, 7, 1, 0, 7},
  };
  for (const Case& c : kCases) {
    uint64_t stamp = c.stamp;
    EXPECT_EQ(c.want, SysTimeElapsed(&stamp, &c.now, c.restamp)) << c.stamp << "->" << c.now;
    EXPECT_EQ(c.stampAfter, stamp);
  }

  // The microsecond counter is the monotonic nanoseconds / 1000: no scaling
  // product that could overflow after long uptime.
  uint64_t a = PfMonotonicNs();
  uint64_t m = SysTimeMicros();
  uint64_t b = PfMonotonicNs();
  EXPECT_LE(a / 1000, m);
  EXPECT_LE(m, b / 1000);
  uint64_t stamp = m;
  // Null for now makes the call read the counter itself. With restamp the stamp becomes that same
  // reading, so successive intervals add up without gaps.
  uint64_t e = SysTimeElapsed(&stamp, nullptr, 1);
  EXPECT_GE(stamp, m);
  EXPECT_EQ(stamp - m, e);

  uint32_t ta = PfTicksMs();
  uint32_t tt = SysTimeTicks();
  uint32_t tb = PfTicksMs();
  // Both differences are taken in 32 bits from ta, so a counter that wraps between the reads still
  // compares properly: from 0xFFFFFFFE to 1 is 3.
  EXPECT_LE(uint32_t(tt - ta), uint32_t(tb - ta));   // wrap-safe

  uint64_t na = PfNowUtc100ns();
  uint64_t now = SysTimeNow();
  uint64_t nb = PfNowUtc100ns();
  EXPECT_LE(na, now);
  EXPECT_LE(now, nb);

  EXPECT_EQ(0, SysTimeNeedTz());
}

// ---- the local zone, in children with their own TZ ----

namespace {

// Runs body in a child with TZ set; body returns 0 or the number of the
// first failed check (and says why on stderr).
int InZone(const char* tz, std::function<int()> body) {
  // TZ is set in the child, so the environment of the test process stays as it was for later
  // tests.
  return TestRunInChild([tz, body] {
    ::setenv("TZ", tz, 1);
    return body();
  });
}

int Fail(int n, const std::string& why) {
  std::fprintf(stderr, "check %d: %s\n", n, why.c_str());
  return n;
}

std::string MailDate(uint64_t t) {
  char b[kSysTimeMailDateSize];
  int n = SysTimeMailDate(b, sizeof b, t);
  // The text is built from the returned length, so a wrong length shows up as a different string.
  return n < 0 ? "<refused>" : std::string(b, size_t(n));
}

uint64_t Utc(int y, int mo, int d, int h, int mi) {
  return TimeOfDays(sys_days{year{y} / mo / d}, (h * 60 + mi) * 60000);
}

}  // namespace

TEST(SysTimeZone, MailDateInNamedZones) {
  struct Case { const char* tz; uint64_t t; const char* want; };
  // POSIX zone strings count hours west of UTC, so the signs look reversed: CET-1 is +0100 and
  // EST5 is -0500. For NST3:30, 23:59 less 3:30 is 20:29 on the same day.
  const Case kCases[] = {
      {"CET-1", Utc(2000, 1, 1, 11, 0), "Sat, 01 Jan 2000 12:00:00 +0100"},
      {"Europe/Berlin", Utc(2000, 1, 1, 11, 0), "Sat, 01 Jan 2000 12:00:00 +0100"},
      {"Europe/Berlin", Utc(2000, 7, 1, 10, 0), "Sat, 01 Jul 2000 12:00:00 +0200"},
      {"EST5", Utc(2000, 1, 1, 17, 0), "Sat, 01 Jan 2000 12:00:00 -0500"},
      {"IST-5:30", Utc(2024, 2, 29, 6, 30), "Thu, 29 Feb 2024 12:00:00 +0530"},
      {"NST3:30", Utc(1999, 12, 31, 23, 59), "Fri, 31 Dec 1999 20:29:00 -0330"},
      {"UTC0", Utc(2100, 3, 1, 0, 0), "Mon, 01 Mar 2100 00:00:00 +0000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    int rc = InZone(c.tz, [&c] {
      std::string got = MailDate(c.t);
      return got == c.want ? 0 : Fail(1, got);
    });
    EXPECT_EQ(0, rc) << c.want;
  }

  // A buffer one byte short is refused and left empty.
  char small[31];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(-kSysErrGeneric, SysTimeMailDate(small, sizeof small, Utc(2000, 1, 1, 0, 0)));
  EXPECT_EQ(0, small[0]);
  EXPECT_EQ(-kSysErrGeneric, SysTimeMailDate(small, 0, Utc(2000, 1, 1, 0, 0)));
}

// strftime of the C library as the oracle, over sampled instants 1970-2100 in
// zones with daylight rules on both sides of UTC.
TEST(SysTimeZone, MailDateAgreesWithStrftime) {
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Australia/Adelaide"}) {
    SCOPED_TRACE(tz);
    int rc = InZone(tz, [] {
      ::tzset();
      // localtime_r need not read TZ by itself, hence the tzset before the loop.
      std::mt19937_64 rng(42);
      for (int i = 0; i < 3000; ++i) {
        time_t sec = time_t(rng() % 4102444800ull);   // up to 2100
        tm local{};
        ::localtime_r(&sec, &local);
        char want[64];
        std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S %z", &local);
        std::string got = MailDate(kSysTime1601To1970 + uint64_t(sec) * kSysTimePerSec);
        if (got != want) return Fail(1, got + " != " + want);
      }
      return 0;
    });
    EXPECT_EQ(0, rc);
  }
}

// With a fixed zone the current offset is known, so every local conversion
// can be checked exactly; a changed TZ takes effect at once.
TEST(SysTimeZone, LocalConversionsUseTheCurrentOffset) {
  int rc = InZone("CET-1", [] {
    if (SysTimeZoneBias() != 60) return Fail(1, std::to_string(SysTimeZoneBias()));
    // 23:30 UTC is 00:30 on the next day at one hour east, so a conversion that forgets the offset
    // gets both day and hour wrong.
    uint64_t t = Utc(2000, 1, 1, 23, 30);
    SysDate d{};
    SysClock c{};
    if (SysTimeToDateClock(&d, &c, t, 1, 1) != 1 || d.year != 100 || d.month != 1 ||
        d.day != 2 || c.hour != 0 || c.minute != 30)
      return Fail(2, DateText(d));
    uint64_t back = 0;
    if (SysTimeFromDateClock(&back, &d, &c, 1) != 1 || back != t) return Fail(3, "from local");
    if (SysTimeUnixToDateClock(&d, &c, SysTimeToUnix(t), 1, 0) != 1 || d.day != 2 || c.hour != 0)
      return Fail(4, "unix local");
    if (SysTimeUnixSplit(SysTimeToUnix(t), &d, &c, 1) != 1 || d.day != 1 || c.hour != 23)
      return Fail(5, "unix utc");
    SysDate ld{100, 1, 2, 0};
    SysClock lc{0, 30, 0, 0};
    if (SysTimeDateClockToUnix(&ld, &lc) != SysTimeToUnix(t)) return Fail(6, "to unix");
    SysTimeParts p;
    SysTimeToParts(&p, 1, t);
    if (p.offset != 60 || p.day != 2 || p.hour != 0) return Fail(7, "parts local");
    for (int tries = 0;; ++tries) {   // the two reads may straddle a second
      // SysTimeNowUnix(0) counts local seconds, so it should lead by 3600. If a second passes
      // between the reads the difference is 3601 and the pair is read again, up to six times in
      // all.
      int64_t u = SysTimeNowUnixUtc();
      int64_t l = SysTimeNowUnix(0);
      if (l - u == 3600) break;
      if (tries == 5) return Fail(8, std::to_string(l - u));
    }
    for (int tries = 0;; ++tries) {   // the two reads may straddle a minute
      SysDate nd{};
      SysClock nc{}, uc{};
      if (SysTimeLocalDateClock(&nd, &nc, 0) != 1 || SysTimeNowDateClock(&nd, &uc, 0, 1) != 1)
        return Fail(9, "now refused");
      // Adding 24 keeps the difference positive across midnight: local 0 and UTC 23 give 1.
      if ((nc.hour + 24 - uc.hour) % 24 == 1 && nc.minute == uc.minute) break;
      if (tries == 5) return Fail(9, "now");
    }

    ::setenv("TZ", "EST5", 1);   // re-read without restarting
    if (SysTimeZoneBias() != -300) return Fail(10, std::to_string(SysTimeZoneBias()));
    ::setenv("TZ", "UTC0", 1);
    if (SysTimeZoneBias() != 0) return Fail(11, std::to_string(SysTimeZoneBias()));
    return 0;
  });
  EXPECT_EQ(0, rc);
}

// Setting the clock needs the privilege: in a child that gave it up, both
// calls fail with access denied, and a time before 1970 is refused first.
TEST(SysTimeZone, SettingTheClockWithoutPrivilegeIsRefused) {
  int rc = TestRunInChild([] {
    // Real, effective and saved user id are all changed, so root cannot be regained. If that does
    // not work the child stops before it reaches the clock.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return Fail(1, "setresuid");
    std::ifstream status("/proc/self/status");
    std::string line;
    // In the line sought, 7 is the length of "CapEff:". A character after it other than 0, tab or
    // space means that a capability is still held, and the child gives up.
    while (std::getline(status, line))
      if (line.rfind("CapEff:", 0) == 0 && line.find_first_not_of("0\t ", 7) != std::string::npos)
        return Fail(2, "still privileged: " + line);   // never touch the real clock
    if (int r = SysTimeSetSystem(SysTimeNow()); r != -5) return Fail(3, std::to_string(r));
    if (int r = SysTimeSetLocal(SysTimeNowUnixUtc()); r != -5) return Fail(4, std::to_string(r));
    // 1000 is a moment after the start of 1601, and its own error code shows that the range is
    // tested before the privilege.
    if (int r = SysTimeSetSystem(1000); r != -87) return Fail(5, std::to_string(r));
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(SysTimeAscText, TwentyFourCharactersInLocalTime) {
  // A zone two hours east of UTC without daylight time.
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate what getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "XYZ-2", 1);
  ::tzset();
  struct Case { int64_t unix; const char* want; };
  // 946720800 is 2000-01-01 10:00 UTC, shown as 12:00. Rows with - 7200 give the wanted local time
  // minus the two hours. One-digit days are padded with a blank, which keeps the length at 24.
  const Case kCases[] = {
      {946720800, "Sat Jan  1 12:00:00 2000"},
      {1704065400, "Mon Jan  1 01:30:00 2024"},
      {1718438947, "Sat Jun 15 10:09:07 2024"},
      {4102441199, "Fri Jan  1 00:59:59 2100"},
      {1767604023 - 7200, "Mon Jan  5 09:07:03 2026"},
      {1766966399 - 7200, "Sun Dec 28 23:59:59 2025"},
      {1709164800 - 7200, "Thu Feb 29 00:00:00 2024"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix);
    char out[25];
    // The seconds become 100-nanosecond units and are moved from the 1970 start to that of 1601.
    SysTimeAscText(out, uint64_t(c.unix) * 10000000ull + 116444736000000000ull);
    EXPECT_STREQ(c.want, out);
  }
  // This test changes TZ in the test process itself, so it has to undo it. The checks above are
  // EXPECTs, which do not leave the test early. old now serves merely to tell an unset variable
  // from an empty one.
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
