/*
 * Connects secrets to formatting, streams and JSON: printed forms go through String(), which hides
 * the value, while the wire encoder and the decoder use Reveal().
 */
#include "lib/std/secret/secret_string.h"

#include "lib/std/json/reader.h"
#include "lib/std/json/writer.h"

#include <ostream>

namespace nerova::stdx::secret {

void FormatGo(gofmt::Printer& p, const SecretString& secret) { p.String(secret.String()); }

std::string GoTypeName(std::type_identity<SecretString>) { return "secret.SecretString"; }

std::ostream& operator<<(std::ostream& out, const SecretString& secret) { return out << secret.String(); }

void JsonEncode(json::Writer& w, const SecretString& secret) { w.String(secret.String()); }

// Overloads go by static type: through a SecretString reference, a wire secret is written as the
// placeholder.
void JsonEncode(json::Writer& w, const WireSecretString& secret) { w.String(secret.Reveal()); }

bool JsonIsEmpty(const SecretString& secret) { return secret.Empty(); }

Result<void> JsonDecode(const json::Value& node, SecretString& secret) {
  // Starts from the current value so that null, which leaves text alone, keeps the secret.
  std::string text = secret.Reveal();
  NEROVA_CHECK(json::DecodeValue(node, text));
  secret = SecretString(std::move(text));
  return Ok();
}

}  // namespace nerova::stdx::secret
