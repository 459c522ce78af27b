// systime.h - dates, times and ticks.
// Owns: the four forms of a point in time and every conversion between them:
//   packed date and time (SysDate, SysClock: records, logs, the protocol),
//   64-bit time (100 ns units since 1601-01-01 UTC: file times, differences),
//   seconds since 1970 (log stamps, the mail header),
//   day numbers (1 = 1900-01-01: date arithmetic of the interpreter);
// the local offset from UTC, millisecond ticks and the microsecond counter.
// Not here: the system clocks themselves (platform/pf_clock.h).
//
// Two calendars live side by side, on purpose. Packed dates and day numbers
// count every year divisible by 4 as a leap year except 2100, so 1900-02-29
// exists there; stored day numbers depend on it. The 64-bit time and
// SysTimeParts use the Gregorian rule.
//
// "Local" always means the offset in force now (SysTimeZoneBias), except in
// SysTimeMailDate, which uses the offset in force at the time it prints.
// All calls are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Packed date, four bytes (as a little-endian u32: year | month << 8 | day << 16).
// All zero is the empty date.
struct SysDate {
  uint8_t year;    // year minus 1900, 0 to 254; 255 is invalid
  uint8_t month;   // 1 to 12
  uint8_t day;     // 1 to 31
  uint8_t zero;    // always 0
};
static_assert(sizeof(SysDate) == 4);

// Packed time of day, four bytes. Hour 24 only as the end of the day.
struct SysClock {
  uint8_t hour;         // 0 to 23 (24)
  uint8_t minute;       // 0 to 59
  uint8_t second;       // 0 to 59
  uint8_t hundredths;   // 0 to 99
};
static_assert(sizeof(SysClock) == 4);

// Broken-down time, twelve signed 32-bit fields (48 bytes) in this order.
struct SysTimeParts {
  int32_t year;      // 1601 to 30000
  int32_t month;     // 1 to 12
  int32_t day;       // 1 to the month's length
  int32_t hour;      // 0 to 23
  int32_t minute;    // 0 to 59
  int32_t second;    // 0 to 59
  int32_t ms;        // 0 to 999
  int32_t leap;      // 1 when the year is a (Gregorian) leap year
  int32_t isoYear;   // ISO 8601 week-based year
  int32_t isoWeek;   // ISO 8601 week, 1 to 53
  int32_t weekday;   // 1 = Monday to 7 = Sunday
  int32_t offset;    // offset from UTC in minutes, east positive, -720 to 720
};
static_assert(sizeof(SysTimeParts) == 48);

// 64-bit time constants (100 ns units).
inline constexpr uint64_t kSysTimePerMs = 10000ull;
inline constexpr uint64_t kSysTimePerSec = 10000000ull;
inline constexpr uint64_t kSysTimePerMin = 600000000ull;
inline constexpr uint64_t kSysTimePerHour = 36000000000ull;
inline constexpr uint64_t kSysTimePerDay = 864000000000ull;
inline constexpr uint64_t kSysTime1601To1970 = 116444736000000000ull;

// Units of SysTimeDiff.
enum : int {
  kSysTimeUnitRaw = 0,
  kSysTimeUnitMs = 1,
  kSysTimeUnitSec = 2,
  kSysTimeUnitMin = 3,
  kSysTimeUnitHour = 4,
  kSysTimeUnitDay = 5,
};

// Room SysTimeMailDate needs, terminator included ("Sat, 01 Jan 30000 ...").
inline constexpr size_t kSysTimeMailDateSize = 40;

// ---- 64-bit time ----

// Current UTC time.
uint64_t SysTimeNow();

// (t2 - t1) as unsigned 64-bit, divided by the unit (kSysTimeUnit*); an
// unknown unit gives the raw difference.
uint64_t SysTimeDiff(uint64_t t1, uint64_t t2, int unit);

// Sets the system clock to the UTC time t. Returns 0, or minus the Windows
// error: -5 (access denied) without the privilege to set the clock.
int SysTimeSetSystem(uint64_t t);

// Seconds since 1970 of t: (t - 116 444 736 000 000 000) / 10 000 000,
// negative before 1970.
int64_t SysTimeToUnix(uint64_t t);

// Writes the local time of t as an RFC 822 date, e.g.
// "Sat, 01 Jan 2000 12:00:00 +0100", into buf (size bytes, terminator
// included). Returns the length, or -kSysErrGeneric (buf empty when size > 0)
// when it does not fit.
int SysTimeMailDate(char* buf, size_t size, uint64_t t);

// The local time of t in the 24-character form "Www Mmm dd hh:mm:ss yyyy"
// (English names, the day padded with a blank), as the error file and the
// rollback report stamp their lines. out receives 24 characters and a NUL.
void SysTimeAscText(char out[25], uint64_t t);

// 1 when parts lie in the ranges noted at SysTimeParts (the derived fields,
// leap to weekday, are not looked at); else 0.
int SysTimeCheckParts(const SysTimeParts* parts);

// *t := the time of parts (date, time of day, minus the offset). Returns 1, or
// 0 with *t untouched when SysTimeCheckParts refuses the parts.
int SysTimeFromParts(uint64_t* t, const SysTimeParts* parts);

// Splits t into parts. With local != 0 the current offset (SysTimeZoneBias)
// is added to t and stored in the offset field; otherwise the offset is 0.
void SysTimeToParts(SysTimeParts* parts, int local, uint64_t t);

// When the parts are valid: clears the offset and recomputes every derived
// field; returns 1. Otherwise changes nothing and returns 0.
int SysTimeNormParts(SysTimeParts* parts);

// Days of the parts' month (Gregorian February); 0 for a month outside 1-12.
int SysTimeMonthDays(const SysTimeParts* parts);

// ---- packed date and time ----

// Splits t (shifted by the current offset when local) into *date and *clock;
// either may be null. The clock gets hour and minute, and with withSec the
// second and hundredths (milliseconds / 10), else 0 for both. Returns 1, or 0
// with nothing written when a date is asked for and the year lies outside
// 1900 to 2154.
int SysTimeToDateClock(SysDate* date, SysClock* clock, uint64_t t, int withSec, int local);

// *t := the time of date and clock (either may be null: counts as 0). A month
// or day of 0 counts as 1, hour 24 as 0; with local the current offset is
// subtracted. Returns 1, or 0 with *t untouched when a field lies outside its
// byte's range (year 255, month 13, day 32, hour 25, minute or second 60,
// hundredths 100 and beyond). Month lengths are not checked: 1900-02-29 is
// the day after 1900-02-28.
int SysTimeFromDateClock(uint64_t* t, const SysDate* date, const SysClock* clock, int local);

// Now, as UTC (utc != 0) or local packed date and time; as SysTimeToDateClock.
int SysTimeNowDateClock(SysDate* date, SysClock* clock, int withSec, int utc);
int SysTimeLocalDateClock(SysDate* date, SysClock* clock, int withSec);

// Builds a packed date. A year of 1900 or more is reduced by 1900 first; then
// the year must be 0 to 254 and the date must exist in the packed calendar.
// Returns 1, or 0 with *date untouched.
int SysTimeMakeDate(int year, int month, int day, SysDate* date);

// Builds a packed time: 1 when hour 0-23, minute and second 0-59, hundredths
// 0-99; else 0 with *clock untouched.
int SysTimeMakeClock(int hour, int minute, int second, int hundredths, SysClock* clock);

// Day number of a packed date (1 = 1900-01-01; 1900-03-01 is 61). A month
// outside 1-12 (the empty date among them) gives 0.
int32_t SysTimeDateToDays(SysDate date);

// *date := the packed date of a day number. Returns 1, or 0 with *date
// untouched when the number lies outside 1900-01-01 to 2154-12-31.
int SysTimeDaysToDate(SysDate* date, int32_t days);

// 0 = Monday to 6 = Sunday: (day number % 7 + 5) % 7.
int SysTimeWeekday(SysDate date);

// Seconds since midnight; hundredths are dropped.
int32_t SysTimeClockToSec(SysClock clock);
// *clock := the time sec seconds after midnight, hundredths 0. Returns 1, or
// 0 with *clock untouched beyond 86400 (which gives 24:00:00).
int SysTimeSecToClock(SysClock* clock, int32_t sec);
// Milliseconds since midnight, hundredths included.
int32_t SysTimeClockToMs(SysClock clock);
// *clock := the time ms milliseconds after midnight (to hundredths). Returns
// 1, or 0 with *clock untouched beyond 86 400 000.
int SysTimeMsToClock(SysClock* clock, int32_t ms);

// ---- seconds since 1970 ----

// UTC seconds (utc != 0), or local seconds (UTC + offset * 60).
int64_t SysTimeNowUnix(int utc);
int64_t SysTimeNowUnixUtc();

// Splits UTC seconds, shifted to local time unless utc != 0; hundredths are
// 0. Returns as SysTimeToDateClock.
int SysTimeUnixToDateClock(SysDate* date, SysClock* clock, int64_t sec, int withSec, int utc);
int SysTimeUnixSplit(int64_t sec, SysDate* date, SysClock* clock, int utc);

// UTC seconds of a local packed date and time (either may be null); 0 when
// SysTimeFromDateClock refuses them.
int64_t SysTimeDateClockToUnix(const SysDate* date, const SysClock* clock);

// Sets the system clock to the UTC seconds sec (milliseconds 0); as
// SysTimeSetSystem.
int SysTimeSetLocal(int64_t sec);

// ---- zone, ticks and counters ----

// Current local offset from UTC in minutes, east positive (daylight time
// included); 0 when the zone cannot be determined. Follows a changed TZ.
int SysTimeZoneBias();

// 1 when start-up must set TZ itself. That was so only on Windows 3 and older
// without TZ; on Linux always 0.
int SysTimeNeedTz();

// Millisecond tick count (32 bits, wraps).
uint32_t SysTimeTicks();

// Microseconds of the monotonic counter; never goes back, no overflow in
// any realistic uptime.
uint64_t SysTimeMicros();

// Microseconds from *stamp to *now (SysTimeMicros() when now is null); 0 when
// now lies before the stamp. With restamp the stamp becomes now in any case.
uint64_t SysTimeElapsed(uint64_t* stamp, const uint64_t* now, int restamp);
