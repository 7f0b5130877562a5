#include "messages.h"

#include <cinttypes>
#include <cstdio>

namespace mervane {

namespace {

// A year, month and day of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to a date (H. Hinnant's civil_from_days). Exact for any day count whose
// magnitude stays well below 2^63 / 146097; the day counts of int64 seconds are below 2^47.
CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365], from March
  const int64_t mp = (5 * doy + 2) / 153;                       // [0, 11], March = 0
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

bool isProtocolOnly(const std::optional<MessageContent>& msg) {
  if (!msg) return true;
  if (msg->conversation && !msg->conversation->empty()) return false;
  return !(msg->extendedText || msg->imageCaption || msg->videoCaption || msg->audioPtt ||
           msg->document || msg->sticker || msg->contact || msg->location || msg->reactionText ||
           msg->pollName);
}

std::string extractText(const std::optional<MessageContent>& msg) {
  if (!msg) return "";
  const MessageContent& m = *msg;
  if (m.conversation && !m.conversation->empty()) return *m.conversation;
  // An empty extended text does not decide: a kind below may still give a placeholder.
  if (m.extendedText && !m.extendedText->empty()) return *m.extendedText;
  if (m.imageCaption) return m.imageCaption->empty() ? "[image]" : *m.imageCaption;
  if (m.videoCaption) return m.videoCaption->empty() ? "[video]" : *m.videoCaption;
  if (m.audioPtt) return *m.audioPtt ? "[voice note]" : "[audio]";
  if (m.document) {
    if (!m.document->caption.empty()) return m.document->caption;
    if (!m.document->fileName.empty()) return "[document: " + m.document->fileName + "]";
    return "[document]";
  }
  if (m.sticker) return "[sticker]";
  if (m.contact) return "[contact card]";
  if (m.location) return "[location]";
  if (m.reactionText) return "[reaction: " + *m.reactionText + "]";
  if (m.pollName) return "[poll: " + *m.pollName + "]";
  return "";
}

std::string formatUTC(int64_t unixSeconds) {
  constexpr int64_t kSecondsPerDay = 86400;
  int64_t days = unixSeconds / kSecondsPerDay;
  int64_t secondOfDay = unixSeconds % kSecondsPerDay;
  if (secondOfDay < 0) {  // floor, not truncation, for times before 1970
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civilFromDays(days);
  const int hour = static_cast<int>(secondOfDay / 3600);
  const int minute = static_cast<int>(secondOfDay / 60 % 60);
  const int second = static_cast<int>(secondOfDay % 60);

  // The year is padded to four digits after its sign ("-0001"), as the chat library's own time
  // formatting writes it. |year| < 3e11, so the negation cannot overflow.
  const char* sign = date.year < 0 ? "-" : "";
  const int64_t absYear = date.year < 0 ? -date.year : date.year;
  char text[48];
  std::snprintf(text, sizeof text, "%s%04" PRId64 "-%02d-%02d %02d:%02d:%02d", sign, absYear,
                date.month, date.day, hour, minute, second);
  return text;
}

}  // namespace mervane
