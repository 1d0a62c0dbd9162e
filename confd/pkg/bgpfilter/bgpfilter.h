#pragma once
// confd/pkg/bgpfilter/bgpfilter.h: BGPFilter resources as BIRD filter functions, and the name
// hashing the BIRD configuration shares with them.
//
//   BGPFilterBIRDFuncs      the filter functions of every filter in the key store's pairs
//   BGPFilterFunctionName   the quoted name a peer's import or export statement calls
//   TruncateAndHashName     a name cut to a length, kept unique by a digest of the whole
//   HashToIPv4              a stable dotted-quad identifier of a text (never 224 and above)
//
//   NEROVA_TRY(auto lines, BGPFilterBIRDFuncs(pairs, 4));
//   // # v4 BGPFilter f
//   // function 'bgp_f_importFilterV4'() {
//   //   if ((net ~ [ 10.0.0.0/8{8,24} ])) then { accept; }
//   // }
//
// Every text a filter puts into the output is checked before it is pasted: an interface
// pattern holding a double quote, a backslash or a control character, a community part that
// is not decimal digits and a CIDR that is not a network of the rule's family fail the call,
// so no filter can end a BIRD string or statement early. Nothing partial is returned.

#include "confd/pkg/store/store.h"
#include "lib/std/errors/errors.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::confd::bgpfilter {

/// The BIRD functions of the filters in pairs (key: the filter's name as its last element,
/// value: the BGPFilter's JSON) for ipVersion 4 or 6, one line per entry.
Result<std::vector<std::string>> BGPFilterBIRDFuncs(std::span<const store::KVPair> pairs, int ipVersion);

/// "'bgp_<name>_<direction>FilterV<version>'", the name cut to fit 64 bytes in all;
/// direction is "import" or "export" in any letter case.
Result<std::string> BGPFilterFunctionName(std::string_view filterName, std::string_view direction,
                                          std::string_view version);

/// name when it has at most maxLength bytes; otherwise its first maxLength - 17 bytes, "_" and
/// the first 16 upper-case hexadecimal digits of its SHA-256 digest. maxLength must exceed 17.
Result<std::string> TruncateAndHashName(std::string_view name, size_t maxLength);

/// The first four bytes of text's SHA-256 digest in dotted decimal, 32 taken off a first byte
/// of 224 or more.
Result<std::string> HashToIPv4(std::string_view text);

}  // namespace nerova::confd::bgpfilter
