// File dates and times as DOS date and time words, in local time.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.h"

namespace keg {

namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;
constexpr std::uint16_t kLatestDate = ((kLastYear - kFirstYear) << 9) | (12 << 5) | 31;
constexpr std::uint16_t kLatestTime = (23 << 11) | (59 << 5) | 29;
constexpr std::uint16_t kEarliestDate = (1 << 5) | 1;

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

struct StampCache {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::time_t seconds = -1;
};

void report(const char* message) { print_to(standard_output(), "%s (%d)\n", message, errno); }

}  // namespace

int get_file_stamp(FileStream& stream, std::uint16_t& date, std::uint16_t& time) {
  date = 0;
  time = 0;
  struct stat st;
  if (stream.fd() < 0 || ::fstat(stream.fd(), &st) != 0) {
    if (stream.fd() < 0) errno = EBADF;
    report("Get timestamp fail");
    return -1;
  }
  std::tm local{};
  std::time_t seconds = st.st_mtim.tv_sec;
  if (::localtime_r(&seconds, &local) == nullptr) {
    // Too far off to be a calendar time at all: the nearer bound.
    local.tm_year = seconds < 0 ? 0 : 1000000;
  }
  int year = local.tm_year + 1900;
  if (year < kFirstYear) {
    date = kEarliestDate;
    time = 0;
    return 0;
  }
  if (year > kLastYear) {
    date = kLatestDate;
    time = kLatestTime;
    return 0;
  }
  int half_seconds = local.tm_sec / 2;
  if (half_seconds > 29) half_seconds = 29;  // a leap second
  date = static_cast<std::uint16_t>(((year - kFirstYear) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
  time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | half_seconds);
  return 0;
}

namespace {

// Sets the stamp; 0, or -1 with errno and what failed in *failed. cache: the last conversion, for
// a caller that stamps many files (null: none kept).
int stamp_file(FileStream& stream, std::uint16_t date, std::uint16_t time, StampCache* cache,
               const char** failed) {
  stream.flush();  // a failed write is kept by the stream and reported when it is closed
  // Words that name no real time stand for the nearest one.
  int year = kFirstYear + (date >> 9);
  int month = (date >> 5) & 0x0F;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  int day = date & 0x1F;
  if (day < 1) day = 1;
  if (day > days_in_month(year, month)) day = days_in_month(year, month);
  int hour = time >> 11;
  if (hour > 23) hour = 23;
  int minute = (time >> 5) & 0x3F;
  if (minute > 59) minute = 59;
  int second = (time & 0x1F) * 2;
  if (second > 58) second = 58;

  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  std::time_t seconds;
  if (cache != nullptr && cache->seconds != -1 && date == cache->date && time == cache->time) {
    seconds = cache->seconds;
  } else {
    errno = 0;
    seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
      *failed = "Set timestamp fail";
      return -1;
    }
    if (cache != nullptr && seconds != static_cast<std::time_t>(-1)) {
      cache->date = date;
      cache->time = time;
      cache->seconds = seconds;
    }
  }
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (stream.fd() < 0 || ::futimens(stream.fd(), times) != 0) {
    if (stream.fd() < 0) errno = EBADF;
    *failed = "Set timestamp fail";
    return -1;
  }
  return 0;
}

}  // namespace

int set_file_stamp(FileStream& stream, std::uint16_t date, std::uint16_t time) {
  // The files of one archive mostly share a few stamps, and each conversion asks the system
  // about the time zone again: the last one is kept, by each thread for itself.
  thread_local StampCache cache;
  const char* failed = nullptr;
  if (stamp_file(stream, date, time, &cache, &failed) == 0) return 0;
  report(failed);
  return -1;
}

int set_file_stamp_quietly(FileStream& stream, std::uint16_t date, std::uint16_t time) {
  const char* failed = nullptr;
  return stamp_file(stream, date, time, nullptr, &failed);
}

}  // namespace keg
