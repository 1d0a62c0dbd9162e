/*
 * Implements the parts of Key and Value that must deal with an empty holder, and the text pieces
 * that datastore paths are built from. Key's forwarding calls go through Impl(), which throws on
 * an empty key, while Host and FormatGo test for emptiness themselves.
 */
#include "lib/backend/model/key.h"

#include "lib/backend/model/path_text.h"
#include "lib/std/errors/panic.h"

#include <string>

namespace nerova::backend::model {

Result<std::string> Value::EncodeJson() const {
  if (value_ == nullptr) {
    return std::string("null");
  }
  std::string out;
  // Make and Share set info_ together with value_, so a non-null value_ guarantees a usable info_.
  NEROVA_CHECK(info_->encodeJson(out, value_.get()));
  return out;
}

const internal::KeyConcept& Key::Impl() const {
  if (impl_ == nullptr) {
    throw Panic("use of an empty datastore key");
  }
  return *impl_;
}

std::string_view Key::Host() const {
  // The returned view points into the shared key object, so it must not outlive the last Key
  // holding it.
  const std::string* host = impl_ ? impl_->EndpointHost() : nullptr;
  return host != nullptr ? std::string_view(*host) : std::string_view();
}

void FormatGo(stdx::gofmt::Printer& p, const Key& key) {
  if (!key.HasKey()) {
    p.Nil();
    return;
  }
  p.String(key.String());
}

std::string EscapeName(std::string_view name) { return internal::JoinText(internal::Escaped{name}); }

std::string UnescapeName(std::string_view segment) {
  // "%2f" first, then "%25": a single left-to-right pass does both, since neither output
  // can start a new escape that the other replacement would then see.
  std::string out;
  out.reserve(segment.size());
  size_t i = 0;
  while (i < segment.size()) {
    // The length test lets a cut-off "%2" at the end through as plain text. "%252f" gives "%" from
    // "%25", then "2f" is copied, so the result is "%2f".
    if (segment[i] == '%' && i + 3 <= segment.size()) {
      const std::string_view escape = segment.substr(i, 3);
      if (escape == "%2f") {
        out += '/';
        i += 3;
        continue;
      }
      if (escape == "%25") {
        out += '%';
        i += 3;
        continue;
      }
    }
    out += segment[i];
    ++i;
  }
  return out;
}

int FamilyDigit(const net::Addr& address) { return address.Is4() ? 4 : 6; }

std::string CIDRSegment(const net::Prefix& prefix) {
  std::string text = prefix.Masked().String();
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    text[slash] = '-';
  }
  return text;
}

std::string CombineAddrAndPort(const net::Addr& address, uint16_t port) {
  if (port == 0 || port == 179) {
    return address.String();
  }
  return address.String() + "-" + std::to_string(port);
}

}  // namespace nerova::backend::model
