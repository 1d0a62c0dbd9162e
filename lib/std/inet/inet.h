#pragma once
// lib/std/inet/inet.h: IP address texts and prefix lengths in the forms Go's net package reads
// and writes (net.ParseIP, the prefix length of net.ParseCIDR, IP.String), with a stricter
// choice for long IPv6 groups and for leading zeros where a reader keeps one.
//
//   Address             16 bytes (IPv4 in IPv4-mapped form) and whether the text was dotted IPv4
//   ParseAddress        dotted IPv4 or IPv6 text ("::", an IPv4 tail); no zone, no blanks
//   AddressText         the canonical text of a 4- or 16-byte address
//   ParsePrefixLength   decimal digits up to a maximum, leading zeros allowed or refused
//   ParsePrefix         "address/length": an address text and its prefix length (32 or 128 at most)
//
//   auto address = inet::ParseAddress("::ffff:10.0.0.1");  // IPv6 text of an IPv4 address
//   if (!address) { return Error::New("not an address"); }
//   std::string text = inet::AddressText(address->bytes);  // "10.0.0.1"
//   auto bits = inet::ParsePrefixLength("24", 32, inet::LeadingZeros::kRefused);  // 24
//
// Every function reads exactly the bytes of its view: a NUL is a character like any other.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nerova::stdx::inet {

/// An address as read from its text.
struct Address {
  /// The address in 16 bytes; dotted IPv4 text gives ::ffff:a.b.c.d.
  std::array<uint8_t, 16> bytes{};
  /// True for dotted IPv4 text, false for IPv6 text (IPv4-mapped text included). Only
  /// IPv6 text contains ':', so this is also whether the text had none.
  bool writtenAsIPv4 = false;
};

/// How many hexadecimal digits one group of IPv6 text may have.
enum class GroupDigits {
  /// One to four (RFC 4291 text).
  kAtMostFour,
  /// One or more while the value fits 16 bits, so extra leading zeros pass ("00001::"), as
  /// Go 1.19's net.ParseIP reads them.
  kFitSixteenBits,
};

/// Dotted IPv4 text (four decimal fields of 0 to 255 without leading zeros) when the text
/// has no ':', else IPv6 text: groups of hexadecimal digits of either case, "::" at most once
/// standing for one or more zero groups, and an optional dotted IPv4 tail as the last 32
/// bits. Nothing for anything else (empty text, a zone, blanks, a prefix).
std::optional<Address> ParseAddress(std::string_view text, GroupDigits digits = GroupDigits::kAtMostFour);

/// The canonical text of a 4- or 16-byte address, as Go's IP.String writes it: dotted
/// decimal for 4 bytes and for IPv4-mapped 16 bytes, otherwise lower-case groups without
/// leading zeros with the longest run of two or more zero groups (the first of equal runs)
/// written "::". Any other length is a Panic.
std::string AddressText(std::span<const uint8_t> bytes);

/// Whether a prefix length may be written with leading zeros ("024").
enum class LeadingZeros { kAllowed, kRefused };

/// A prefix length of 0 to max (max >= 0) written as one or more ASCII decimal digits; no
/// sign, no blanks. With LeadingZeros::kRefused a digit "0" may only stand alone.
std::optional<int> ParsePrefixLength(std::string_view text, int max, LeadingZeros zeros);

/// An address and a prefix length as read from "address/length" text.
struct Prefix {
  Address address;
  int length = 0;
};

/// "address/length" text: ParseAddress of what stands before the first '/' (with digits), then
/// ParsePrefixLength of the rest up to 32 for dotted IPv4 text and 128 for IPv6 text. The bits
/// past the length are kept as written. Nothing without a '/' or when either part is refused.
std::optional<Prefix> ParsePrefix(std::string_view text, LeadingZeros zeros,
                                  GroupDigits digits = GroupDigits::kAtMostFour);

}  // namespace nerova::stdx::inet
