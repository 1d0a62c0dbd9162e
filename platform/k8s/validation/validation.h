#pragma once
// platform/k8s/validation/validation.h: the API machinery's syntax checks of names, with the
// messages the API server gives.
//
//   IsQualifiedName      a label key: an optional DNS subdomain prefix and "/", then a name
//   IsValidLabelValue    a label value: empty, or a name of at most 63 bytes
//   IsDNS1123Label       one lower-case DNS label of at most 63 bytes
//   IsDNS1123Subdomain   lower-case DNS labels joined by dots, at most 253 bytes
//   IsValidPortName      a named port: at most 15 lower-case letters, digits and hyphens
//
//   IsQualifiedName("example.com/app")   -> {}
//   IsDNS1123Label("a.b")                 -> {"must not contain dots"}
//   IsValidLabelValue(std::string(64, 'a')) -> {"must be no more than 63 bytes"}
//
// Each check returns one message per condition the text fails, in a fixed order; an empty list
// means the text passes. Lengths are counted in bytes. Messages never quote the text, so callers
// add it where they need it. Every function may be called from any thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::validation {

inline constexpr size_t kQualifiedNameMaxLength = 63;
inline constexpr size_t kLabelValueMaxLength = 63;
inline constexpr size_t kDNS1123LabelMaxLength = 63;
inline constexpr size_t kDNS1123SubdomainMaxLength = 253;
inline constexpr size_t kPortNameMaxLength = 15;

/// The patterns quoted in the messages (the checks themselves do not use regular expressions).
inline constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
inline constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
inline constexpr std::string_view kDNS1123LabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
inline constexpr std::string_view kDNS1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";

/// The label-key check. One piece: the name part; "prefix/name": a DNS subdomain prefix and the
/// name part; more than one "/": a single message. Messages of the prefix start "prefix part ",
/// those of the name "name part ".
std::vector<std::string> IsQualifiedName(std::string_view value);
/// The label-value check: at most 63 bytes, and empty or a name as in a label key.
std::vector<std::string> IsValidLabelValue(std::string_view value);
/// The DNS-label check; a text of valid labels joined by dots gives "must not contain dots".
std::vector<std::string> IsDNS1123Label(std::string_view value);
/// The DNS-subdomain check (the empty text fails the pattern).
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);
/// The port-name check; the empty text fails (no letter, and not of the allowed characters).
std::vector<std::string> IsValidPortName(std::string_view value);

/// Whether text matches kQualifiedNameFmt as a whole (no length limit; the empty text does not).
bool MatchesQualifiedName(std::string_view text);
/// Whether text matches kDNS1123LabelFmt as a whole (no length limit).
bool MatchesDNS1123Label(std::string_view text);
/// Whether text matches kDNS1123SubdomainFmt as a whole (no length limit).
bool MatchesDNS1123Subdomain(std::string_view text);

/// "must be no more than <n> bytes".
std::string MaxLenError(size_t length);
/// "must be non-empty".
std::string EmptyError();
/// msg, then " (e.g. " with each example quoted and followed by ", " (" or " between them),
/// then "regex used for validation is '<fmt>')"; without examples just the pattern part.
std::string RegexError(std::string_view msg, std::string_view fmt, std::initializer_list<std::string_view> examples);

}  // namespace nerova::platform::k8s::validation
