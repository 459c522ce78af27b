// systime.cpp - dates, times and ticks.
// Owns: both calendars (packed with its own leap rule, Gregorian for the
// 64-bit time), the zone offset as the foundation sees it, the counters.
// Not here: reading or setting the system clocks (platform/pf_clock.cpp).
#include "foundation/systime.h"

#include "foundation/syserr.h"
#include "platform/pf_clock.h"

#include <cstdio>

namespace {

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of the months before month m (index m - 1), without any leap day.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int64_t kDaysPer400 = 146097;
constexpr int64_t kDaysPer100 = 36524;
constexpr int64_t kDaysPer4 = 1461;

bool GregorianLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1601-01-01 of a Gregorian date; no range checks.
int64_t DaysSince1601(int64_t y, int64_t month, int64_t day) {
  int64_t n = y - 1601;
  int64_t leap = GregorianLeap(y) ? 1 : 0;
  int64_t doy = (month + 2) * 611 / 20 + day + (month + 10) / 13 * (leap - 2) - 91;
  return n * 365 + n / 4 - n / 100 + n / 400 + doy - 1;
}

// 64-bit time of a Gregorian date and time of day, offset in minutes.
// Unsigned arithmetic: before 1601 wraps, as the 64-bit form does.
uint64_t TimeOf(int64_t y, int64_t month, int64_t day, int64_t hour, int64_t minute,
                int64_t second, int64_t ms, int64_t offsetMin) {
  int64_t days = DaysSince1601(y, month, day);
  return uint64_t(days) * kSysTimePerDay + uint64_t(hour) * kSysTimePerHour +
         uint64_t(minute) * kSysTimePerMin + uint64_t(second) * kSysTimePerSec +
         uint64_t(ms) * kSysTimePerMs - uint64_t(offsetMin) * kSysTimePerMin;
}

// t shifted by offset minutes, held at the ends of the 64-bit range.
uint64_t Shift(uint64_t t, int64_t offsetMin) {
  if (offsetMin >= 0) {
    uint64_t d = uint64_t(offsetMin) * kSysTimePerMin;
    return t > UINT64_MAX - d ? UINT64_MAX : t + d;
  }
  uint64_t d = uint64_t(-offsetMin) * kSysTimePerMin;
  return t < d ? 0 : t - d;
}

// Weeks of the ISO week-based year y: 53 when 1 January is a Thursday, or a
// Wednesday in a leap year; else 52. jan1 is its weekday, 1 = Monday.
int IsoWeeks(int64_t y, int jan1) {
  return (jan1 == 4 || (jan1 == 3 && GregorianLeap(y))) ? 53 : 52;
}

int Weekday1601(int64_t days) { return int(days % 7) + 1; }   // 1601-01-01 was a Monday

// Packed calendar: leap years are those whose year byte is divisible by 4,
// except 200 (2100); so 1900 counts as one.
bool PackedLeap(int y) { return y % 4 == 0 && y != 200; }

int PackedMonthDays(int y, int m) { return m == 2 && PackedLeap(y) ? 29 : kMonthDays[m - 1]; }

bool PackedValid(int y, int m, int d) {
  return y >= 0 && y <= 254 && m >= 1 && m <= 12 && d >= 1 && d <= PackedMonthDays(y, m);
}

// Day number of 1 January of year byte y: the leap days of the years before,
// counted as (y + 3) / 4 less one from 2101 on.
constexpr int32_t PackedFirstDay(int y) { return (y + 3) / 4 + y * 365 + 1 - (y > 200 ? 1 : 0); }

constexpr int32_t kLastDay = PackedFirstDay(255) - 1;   // 2154-12-31

const char* const kWeekdayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offset in minutes at the UTC instant t (0 when the zone is unknown).
int ZoneBiasAt(uint64_t t) {
  int32_t sec = 0;
  bool daylight = false;
  if (PfLocalZone(SysTimeToUnix(t), &sec, &daylight) < 0) return 0;
  return sec / 60;
}

}  // namespace

// ---- 64-bit time ----

uint64_t SysTimeNow() { return PfNowUtc100ns(); }

uint64_t SysTimeDiff(uint64_t t1, uint64_t t2, int unit) {
  uint64_t d = t2 - t1;
  switch (unit) {
    case kSysTimeUnitMs: return d / kSysTimePerMs;
    case kSysTimeUnitSec: return d / kSysTimePerSec;
    case kSysTimeUnitMin: return d / kSysTimePerMin;
    case kSysTimeUnitHour: return d / kSysTimePerHour;
    case kSysTimeUnitDay: return d / kSysTimePerDay;
    default: return d;
  }
}

int SysTimeSetSystem(uint64_t t) { return PfSetUtc100ns(t); }

int64_t SysTimeToUnix(uint64_t t) {
  if (t >= kSysTime1601To1970) return int64_t((t - kSysTime1601To1970) / kSysTimePerSec);
  return -int64_t((kSysTime1601To1970 - t) / kSysTimePerSec);
}

void SysTimeAscText(char out[25], uint64_t t) {
  SysTimeParts p{};
  SysTimeToParts(&p, 1, t);
  // The fields are in range (ToParts derives them), so the text is 24 long.
  unsigned year = unsigned(p.year) % 10000u;
  std::snprintf(out, 25, "%s %s %2u %02u:%02u:%02u %04u", kWeekdayNames[(p.weekday + 6) % 7],
                kMonthNames[(p.month + 11) % 12], unsigned(p.day) % 100u, unsigned(p.hour) % 100u,
                unsigned(p.minute) % 100u, unsigned(p.second) % 100u, year);
}

int SysTimeMailDate(char* buf, size_t size, uint64_t t) {
  int offset = ZoneBiasAt(t);
  SysTimeParts p;
  SysTimeToParts(&p, 0, Shift(t, offset));
  int a = offset < 0 ? -offset : offset;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', a / 60 % 100, a % 60);
  if (size == 0) return -kSysErrGeneric;
  int n = std::snprintf(buf, size, "%s, %.2d %s %.4d %.2d:%.2d:%.2d %s",
                        kWeekdayNames[p.weekday - 1], p.day, kMonthNames[p.month - 1], p.year,
                        p.hour, p.minute, p.second, zone);
  if (n < 0 || size_t(n) >= size) {
    buf[0] = 0;
    return -kSysErrGeneric;
  }
  return n;
}

int SysTimeCheckParts(const SysTimeParts* p) {
  if (p->year < 1601 || p->year > 30000) return 0;
  if (p->month < 1 || p->month > 12) return 0;
  int len = SysTimeMonthDays(p);
  if (p->day < 1 || p->day > len) return 0;
  if (p->hour < 0 || p->hour >= 24) return 0;
  if (p->minute < 0 || p->minute >= 60 || p->second < 0 || p->second >= 60) return 0;
  if (p->ms < 0 || p->ms >= 1000) return 0;
  if (p->offset < -720 || p->offset > 720) return 0;
  return 1;
}

int SysTimeFromParts(uint64_t* t, const SysTimeParts* p) {
  if (!SysTimeCheckParts(p)) return 0;
  *t = TimeOf(p->year, p->month, p->day, p->hour, p->minute, p->second, p->ms, p->offset);
  return 1;
}

void SysTimeToParts(SysTimeParts* p, int local, uint64_t t) {
  int offset = local ? SysTimeZoneBias() : 0;
  t = Shift(t, offset);
  uint64_t days = t / kSysTimePerDay;
  uint64_t rest = t % kSysTimePerDay;

  // 400-, 100-, 4- and 1-year cycles from 1601; the leap year closes each.
  int64_t d = int64_t(days);
  int64_t n400 = d / kDaysPer400;
  d %= kDaysPer400;
  int64_t n100 = d / kDaysPer100;
  if (n100 > 3) n100 = 3;
  d -= n100 * kDaysPer100;
  int64_t n4 = d / kDaysPer4;
  d %= kDaysPer4;
  int64_t n1 = d / 365;
  if (n1 > 3) n1 = 3;
  d -= n1 * 365;   // day of year, from 0
  int64_t year = 1601 + n400 * 400 + n100 * 100 + n4 * 4 + n1;
  bool leap = GregorianLeap(year);
  int month = 1;
  int64_t doy = d;
  for (; month < 12; ++month) {
    int len = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (doy < len) break;
    doy -= len;
  }

  p->year = int32_t(year);
  p->month = month;
  p->day = int32_t(doy) + 1;
  p->hour = int32_t(rest / kSysTimePerHour);
  p->minute = int32_t(rest % kSysTimePerHour / kSysTimePerMin);
  p->second = int32_t(rest % kSysTimePerMin / kSysTimePerSec);
  p->ms = int32_t(rest % kSysTimePerSec / kSysTimePerMs);
  p->leap = leap ? 1 : 0;
  p->weekday = Weekday1601(int64_t(days));
  p->offset = offset;

  // ISO 8601: week 1 holds the year's first Thursday.
  int yday = int(d) + 1;
  int jan1 = (p->weekday - 1 - (yday - 1) % 7 + 7) % 7 + 1;
  int week = (yday - p->weekday + 10) / 7;
  int64_t isoYear = year;
  if (week < 1) {
    isoYear = year - 1;
    int prevJan1 = (jan1 - 1 - (GregorianLeap(isoYear) ? 366 : 365) % 7 + 7) % 7 + 1;
    week = IsoWeeks(isoYear, prevJan1);
  } else if (week > IsoWeeks(year, jan1)) {
    isoYear = year + 1;
    week = 1;
  }
  p->isoYear = int32_t(isoYear);
  p->isoWeek = week;
}

int SysTimeNormParts(SysTimeParts* p) {
  if (!SysTimeCheckParts(p)) return 0;
  SysTimeParts q = *p;
  q.offset = 0;
  uint64_t t = 0;
  SysTimeFromParts(&t, &q);
  SysTimeToParts(p, 0, t);
  return 1;
}

int SysTimeMonthDays(const SysTimeParts* p) {
  if (p->month < 1 || p->month > 12) return 0;
  if (p->month == 2 && GregorianLeap(p->year)) return 29;
  return kMonthDays[p->month - 1];
}

// ---- packed date and time ----

int SysTimeToDateClock(SysDate* date, SysClock* clock, uint64_t t, int withSec, int local) {
  SysTimeParts p;
  SysTimeToParts(&p, local, t);
  if (date != nullptr) {
    if (p.year < 1900 || p.year > 2154) return 0;
    *date = SysDate{uint8_t(p.year - 1900), uint8_t(p.month), uint8_t(p.day), 0};
  }
  if (clock != nullptr) {
    *clock = SysClock{uint8_t(p.hour), uint8_t(p.minute), uint8_t(withSec ? p.second : 0),
                      uint8_t(withSec ? p.ms / 10 : 0)};
  }
  return 1;
}

int SysTimeFromDateClock(uint64_t* t, const SysDate* date, const SysClock* clock, int local) {
  SysDate d = date != nullptr ? *date : SysDate{0, 0, 0, 0};
  SysClock c = clock != nullptr ? *clock : SysClock{0, 0, 0, 0};
  if (d.year > 254 || d.month > 12 || d.day > 31) return 0;
  if (c.hour > 24 || c.minute > 59 || c.second > 59 || c.hundredths > 99) return 0;
  int month = d.month == 0 ? 1 : d.month;
  int day = d.day == 0 ? 1 : d.day;
  int hour = c.hour == 24 ? 0 : c.hour;
  int offset = local ? SysTimeZoneBias() : 0;
  *t = TimeOf(1900 + d.year, month, day, hour, c.minute, c.second, c.hundredths * 10, offset);
  return 1;
}

int SysTimeNowDateClock(SysDate* date, SysClock* clock, int withSec, int utc) {
  return SysTimeToDateClock(date, clock, SysTimeNow(), withSec, utc ? 0 : 1);
}

int SysTimeLocalDateClock(SysDate* date, SysClock* clock, int withSec) {
  return SysTimeNowDateClock(date, clock, withSec, 0);
}

int SysTimeMakeDate(int year, int month, int day, SysDate* date) {
  if (year >= 1900) year -= 1900;
  if (!PackedValid(year, month, day)) return 0;
  *date = SysDate{uint8_t(year), uint8_t(month), uint8_t(day), 0};
  return 1;
}

int SysTimeMakeClock(int hour, int minute, int second, int hundredths, SysClock* clock) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      hundredths < 0 || hundredths > 99)
    return 0;
  *clock = SysClock{uint8_t(hour), uint8_t(minute), uint8_t(second), uint8_t(hundredths)};
  return 1;
}

int32_t SysTimeDateToDays(SysDate date) {
  int y = date.year, m = date.month, d = date.day;
  if (m < 1 || m > 12) return 0;
  int32_t n = (y + 3) / 4 + y * 365 + d - (y > 200 ? 1 : 0) + kDaysBefore[m - 1];
  if (m >= 3 && PackedLeap(y)) ++n;
  return n;
}

int SysTimeDaysToDate(SysDate* date, int32_t days) {
  if (days < 1 || days > kLastDay) return 0;
  int y = (days - 1) / 365;
  if (y > 254) y = 254;
  while (PackedFirstDay(y) > days) --y;
  int rest = days - PackedFirstDay(y);   // from 0
  int m = 1;
  for (; m < 12; ++m) {
    int len = PackedMonthDays(y, m);
    if (rest < len) break;
    rest -= len;
  }
  *date = SysDate{uint8_t(y), uint8_t(m), uint8_t(rest + 1), 0};
  return 1;
}

int SysTimeWeekday(SysDate date) { return (SysTimeDateToDays(date) % 7 + 5) % 7; }

int32_t SysTimeClockToSec(SysClock c) { return c.hour * 3600 + c.minute * 60 + c.second; }

int SysTimeSecToClock(SysClock* clock, int32_t sec) {
  if (sec < 0 || sec > 86400) return 0;
  *clock = SysClock{uint8_t(sec / 3600), uint8_t(sec / 60 % 60), uint8_t(sec % 60), 0};
  return 1;
}

int32_t SysTimeClockToMs(SysClock c) {
  return c.hour * 3600000 + c.minute * 60000 + c.second * 1000 + c.hundredths * 10;
}

int SysTimeMsToClock(SysClock* clock, int32_t ms) {
  if (ms < 0 || ms > 86400000) return 0;
  *clock = SysClock{uint8_t(ms / 3600000), uint8_t(ms / 60000 % 60), uint8_t(ms / 1000 % 60),
                    uint8_t(ms % 1000 / 10)};
  return 1;
}

// ---- seconds since 1970 ----

int64_t SysTimeNowUnix(int utc) {
  int64_t s = SysTimeToUnix(SysTimeNow());
  return utc ? s : s + int64_t(SysTimeZoneBias()) * 60;
}

int64_t SysTimeNowUnixUtc() { return SysTimeNowUnix(1); }

namespace {
// 64-bit time of UTC seconds, held at the ends of the 64-bit range.
uint64_t FromUnix(int64_t sec) {
  constexpr int64_t kMinSec = -int64_t(kSysTime1601To1970 / kSysTimePerSec);
  constexpr int64_t kMaxSec = int64_t((UINT64_MAX - kSysTime1601To1970) / kSysTimePerSec);
  if (sec <= kMinSec) return 0;
  if (sec >= kMaxSec) return kSysTime1601To1970 + uint64_t(kMaxSec) * kSysTimePerSec;
  return uint64_t(int64_t(kSysTime1601To1970) + sec * int64_t(kSysTimePerSec));
}
}  // namespace

int SysTimeUnixToDateClock(SysDate* date, SysClock* clock, int64_t sec, int withSec, int utc) {
  return SysTimeToDateClock(date, clock, FromUnix(sec), withSec, utc ? 0 : 1);
}

int SysTimeUnixSplit(int64_t sec, SysDate* date, SysClock* clock, int utc) {
  return SysTimeUnixToDateClock(date, clock, sec, 1, utc);
}

int64_t SysTimeDateClockToUnix(const SysDate* date, const SysClock* clock) {
  uint64_t t = 0;
  if (!SysTimeFromDateClock(&t, date, clock, 1)) return 0;
  return SysTimeToUnix(t);
}

int SysTimeSetLocal(int64_t sec) { return SysTimeSetSystem(FromUnix(sec)); }

// ---- zone, ticks and counters ----

int SysTimeZoneBias() { return ZoneBiasAt(SysTimeNow()); }

int SysTimeNeedTz() {
  static const int need = 0;   // no system without TZ handling to make up for
  return need;
}

uint32_t SysTimeTicks() { return PfTicksMs(); }

// Nanoseconds in 64 bits last 584 years, so the division never overflows.
uint64_t SysTimeMicros() { return PfMonotonicNs() / 1000; }

uint64_t SysTimeElapsed(uint64_t* stamp, const uint64_t* now, int restamp) {
  uint64_t n = now != nullptr ? *now : SysTimeMicros();
  uint64_t d = n >= *stamp ? n - *stamp : 0;
  if (restamp) *stamp = n;
  return d;
}
