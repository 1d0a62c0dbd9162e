// platform/gob/time.cc: Go's binary form of time.Time.

#include "platform/gob/time.h"

#include <limits>

namespace nerova::platform::gob {
namespace {

// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr int64_t kUnixToYearOne = 62135596800;
// The version byte also fixes the total length: 15 bytes for the first form, 16 for the second,
// whose last byte holds the offset's leftover seconds.
constexpr uint8_t kVersionMinutes = 1;
constexpr uint8_t kVersionSeconds = 2;

// Writes the low bytes of value, highest first. Callers cast a signed number to the unsigned type
// of its own width, so an int16_t of -1 goes out as ff ff.
void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// Checks no bounds, so the caller tests the length first. Nothing is sign-extended: ff ff comes
// back as 65535 and becomes -1 only when the caller narrows it to int16_t.
uint64_t GetBigEndian(std::string_view data, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<uint8_t>(data[at + i]);
  }
  return value;
}

}  // namespace

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  int64_t carry = nanoseconds / 1000000000;
  nanoseconds %= 1000000000;
  // Division truncates toward zero, so -1 ns leaves carry 0 and remainder -1; borrowing a second
  // turns that into carry -1 and 999999999 ns.
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    --carry;
  }
  Time t;
  int64_t total = 0;
  if (__builtin_add_overflow(seconds, carry, &total)) {
    // The sum can leave the range only in the direction of carry's sign, so that sign picks the
    // bound.
    t.seconds_ = carry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (__builtin_add_overflow(total, kUnixToYearOne, &t.seconds_)) {
    t.seconds_ = std::numeric_limits<int64_t>::max();
  }
  t.nanos_ = static_cast<int32_t>(nanoseconds);
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point point) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::WithOffset(int32_t offsetSeconds) const {
  Time t = *this;
  t.utc_ = false;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Utc() const {
  Time t = *this;
  t.utc_ = true;
  // Cleared because the defaulted operator== compares offset_ too: the same instant in UTC must
  // not differ by a leftover offset.
  t.offset_ = 0;
  return t;
}

int64_t Time::UnixSeconds() const {
  int64_t unix = 0;
  if (__builtin_sub_overflow(seconds_, kUnixToYearOne, &unix)) {
    return std::numeric_limits<int64_t>::min();
  }
  return unix;
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using Clock = std::chrono::system_clock;
  // Stopping a second short of the limit leaves room for nanos_, so unix * 1000000000 + nanos_
  // stays inside int64_t.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  const int64_t unix = UnixSeconds();
  if (unix > kMaxSeconds) {
    return Clock::time_point::max();
  }
  if (unix < -kMaxSeconds) {
    return Clock::time_point::min();
  }
  const auto ns = std::chrono::nanoseconds(unix * 1000000000 + nanos_);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ns));
}

Result<std::string> Time::MarshalBinary() const {
  int16_t offsetMinutes = -1;
  int8_t offsetSeconds = 0;
  uint8_t version = kVersionMinutes;
  if (!utc_) {
    const int32_t minutes = offset_ / 60;
    // -1 minute is refused because that value marks UTC. The division truncates, so -90 s is
    // refused as well, while -30 s gives 0 minutes and takes the second form.
    if (minutes < std::numeric_limits<int16_t>::min() || minutes > std::numeric_limits<int16_t>::max() ||
        minutes == -1) {
      return Error::New("Time.MarshalBinary: unexpected zone offset");
    }
    offsetMinutes = static_cast<int16_t>(minutes);
    if (offset_ % 60 != 0) {
      version = kVersionSeconds;
      // The remainder keeps the offset's sign and stays within 59 either way: -3630 s is stored as
      // -60 minutes and -30 seconds, which UnmarshalBinary adds up again.
      offsetSeconds = static_cast<int8_t>(offset_ % 60);
    }
  }
  std::string out;
  out.push_back(static_cast<char>(version));
  PutBigEndian(out, static_cast<uint64_t>(seconds_), 8);
  PutBigEndian(out, static_cast<uint32_t>(nanos_), 4);
  PutBigEndian(out, static_cast<uint16_t>(offsetMinutes), 2);
  if (version == kVersionSeconds) {
    out.push_back(static_cast<char>(offsetSeconds));
  }
  return out;
}

Result<Time> Time::UnmarshalBinary(std::string_view data) {
  if (data.empty()) {
    return Error::New("Time.UnmarshalBinary: no data");
  }
  const uint8_t version = static_cast<uint8_t>(data[0]);
  if (version != kVersionMinutes && version != kVersionSeconds) {
    return Error::New("Time.UnmarshalBinary: unsupported version");
  }
  const size_t want = version == kVersionSeconds ? 16 : 15;
  if (data.size() != want) {
    return Error::New("Time.UnmarshalBinary: invalid length");
  }
  Time t;
  t.seconds_ = static_cast<int64_t>(GetBigEndian(data, 1, 8));
  const auto nanos = static_cast<int32_t>(GetBigEndian(data, 9, 4));
  if (nanos < 0 || nanos >= 1000000000) {
    // Go keeps such a value as is; an instant needs its nanoseconds in range.
    return Error::New("Time.UnmarshalBinary: nanoseconds out of range");
  }
  t.nanos_ = nanos;
  const auto offsetMinutes = static_cast<int16_t>(GetBigEndian(data, 13, 2));
  if (offsetMinutes == -1) {
    return t;
  }
  int32_t offset = int32_t{offsetMinutes} * 60;
  if (version == kVersionSeconds) {
    offset += static_cast<int8_t>(data[15]);
  }
  // An offset of 0 stays a fixed offset rather than becoming UTC, so it marshals back to the same
  // bytes.
  return t.WithOffset(offset);
}

}  // namespace nerova::platform::gob
