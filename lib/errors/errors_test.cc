/*
 * Checks the error types from a caller's side: the text they print, which of them let a search
 * reach their cause, how they are found by type through wraps, and the field and status forms
 * built from them. Several tests run a table of cases in a loop, where SCOPED_TRACE names the
 * failing row. One key type with its own text form serves as identifier in many cases, so printing
 * and typed access are checked on the same kind of value. The last test pairs a raised panic with
 * its captured log line.
 */
#include "lib/errors/errors.h"

#include "lib/errors/panic_if_errored.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::errors {
namespace {

namespace meta = platform::k8s::meta;

// A key with its own text form, as datastore keys have.
struct PoolKey {
  std::string cidr;
};
// Gives the key its printed form. Messages, the %v of PanicIfErrored and the details name of a
// datastore status are expected to contain exactly this text.
void FormatGo(stdx::gofmt::Printer& p, const PoolKey& key) { p.String("IPPool(cidr=" + key.cidr + ")"); }

struct TextCase {
  std::string_view name;
  Error err;
  // A view, so the string behind it must outlive the table: literals do, and so does the
  // namespace-scope kLongParseFailure.
  std::string_view text;
};

// A megabyte value shows its first 128 bytes and its length.
const std::string kLongParseFailure =
    "failed to parse datastore entry key=k; value=" + std::string(128, 'v') + "... (1048576 bytes): etcd said no";

// The exact text of every error type, with absent causes and identifiers printed "<nil>".
TEST(Errors, Texts) {
  const Error cause = Error::New("etcd said no");
  // The rows differ in what they leave out: a datastore error prints its cause alone and drops the
  // identifier, while an update conflict does the reverse. UINT64_MAX catches a sequence number
  // printed as signed, which would give -1.
  const TextCase kCases[] = {
      {"does not exist", Error::Make<ErrorResourceDoesNotExist>(cause, PoolKey{"10.0.0.0/8"}),
       "resource does not exist: IPPool(cidr=10.0.0.0/8) with error: etcd said no"},
      {"does not exist, nothing known", Error::Make<ErrorResourceDoesNotExist>(std::nullopt, AnyValue()),
       "resource does not exist: <nil> with error: <nil>"},
      {"already exists", Error::Make<ErrorResourceAlreadyExists>(cause, "pool-1"),
       "resource already exists: pool-1 with error: etcd said no"},
      {"update conflict ignores the cause", Error::Make<ErrorResourceUpdateConflict>(cause, "pool-1"),
       "update conflict: pool-1"},
      {"unauthorized", Error::Make<ErrorConnectionUnauthorized>(cause), "connection is unauthorized: etcd said no"},
      {"datastore error", Error::Make<ErrorDatastoreError>(cause, "pool-1"), "etcd said no"},
      {"not supported", Error::Make<ErrorOperationNotSupported>("Watch", PoolKey{"fd00::/8"}),
       "operation Watch is not supported on IPPool(cidr=fd00::/8)"},
      {"not supported, with reason", Error::Make<ErrorOperationNotSupported>("Delete", 5, "read-only"),
       "operation Delete is not supported on 5: read-only"},
      {"insufficient identifiers", Error::Make<ErrorInsufficientIdentifiers>("node"),
       "insufficient identifiers, missing 'node'"},
      {"bad handle", Error::Make<ErrorBadHandle>("h1", "h2"),
       "the given handle (h1) does not match (h2) when attempting to release IP"},
      {"bad sequence number", Error::Make<ErrorBadSequenceNumber>(UINT64_MAX, 7),
       "the given sequence number (18446744073709551615) does not match (7) when attempting to release IP"},
      {"partial failure", Error::Make<ErrorPartialFailure>(cause), "operation partially failed: etcd said no"},
      {"parse failure", Error::Make<ErrorParsingDatastoreEntry>("/nerova/v1/x", "{", cause),
       "failed to parse datastore entry key=/nerova/v1/x; value={: etcd said no"},
      {"long parse failure", Error::Make<ErrorParsingDatastoreEntry>("k", std::string(1 << 20, 'v'), cause),
       kLongParseFailure},
      {"cooldown", Error::Make<ErrorIPInCooldown>("10.0.0.1"), "address 10.0.0.1 is in cooldown"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

struct UnwrapCase {
  std::string_view name;
  // Builds the error under test around a given cause, so one loop can drive types whose
  // constructors differ.
  std::function<Error(Error)> make;
  bool exposes;
};

// The five types carrying a backend error expose it; partial and parse failures only print it.
TEST(Errors, WhichTypesExposeTheirCause) {
  const UnwrapCase kCases[] = {
      {"does not exist", [](Error e) { return Error::Make<ErrorResourceDoesNotExist>(e, "k"); }, true},
      {"already exists", [](Error e) { return Error::Make<ErrorResourceAlreadyExists>(e, "k"); }, true},
      {"update conflict", [](Error e) { return Error::Make<ErrorResourceUpdateConflict>(e, "k"); }, true},
      {"unauthorized", [](Error e) { return Error::Make<ErrorConnectionUnauthorized>(e); }, true},
      {"datastore error", [](Error e) { return Error::Make<ErrorDatastoreError>(e, "k"); }, true},
      {"partial failure", [](Error e) { return Error::Make<ErrorPartialFailure>(e); }, false},
      {"parse failure", [](Error e) { return Error::Make<ErrorParsingDatastoreEntry>("k", "v", e); }, false},
  };
  for (const UnwrapCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cause has a type that no row builds, so As can find it only by passing through the error
    // under test.
    const Error inner = Error::Make<ErrorInsufficientIdentifiers>("name");
    const Error outer = Error::Wrap(c.make(inner), "listing pools");
    // Identity and type searches must agree: where the cause is hidden, neither Is nor As may see
    // it.
    EXPECT_EQ(errors::Is(outer, inner), c.exposes);
    EXPECT_EQ(errors::As<ErrorInsufficientIdentifiers>(outer) != nullptr, c.exposes);
  }
  // Without a cause, Unwrap gives an empty Error, which a caller can test with empty().
  EXPECT_TRUE(Error::Make<ErrorResourceUpdateConflict>(std::nullopt, "k").Unwrap().empty());
}

// Callers find the type through wraps and read its fields, the identifier by its own type.
TEST(Errors, CallersTestByType) {
  const Error err = Error::Wrap(Error::Make<ErrorResourceDoesNotExist>(std::nullopt, PoolKey{"10.0.0.0/8"}), "get");
  const auto* missing = errors::As<ErrorResourceDoesNotExist>(err);
  ASSERT_NE(missing, nullptr);
  ASSERT_NE(missing->Identifier().Get<PoolKey>(), nullptr);
  EXPECT_EQ(missing->Identifier().Get<PoolKey>()->cidr, "10.0.0.0/8");
  // The identifier is matched by the type it was stored with: a PoolKey has a text form but is not
  // handed out as a string.
  EXPECT_EQ(missing->Identifier().Get<std::string>(), nullptr);
  EXPECT_EQ(errors::As<ErrorResourceAlreadyExists>(err), nullptr);

  ErrorResourceDoesNotExist copy = *missing;  // plain values: copies are independent
  // Puts a std::string where the copy held a PoolKey, so the held type changes as well as the
  // value, while missing still points into err.
  copy = ErrorResourceDoesNotExist(std::nullopt, std::string("other"));
  EXPECT_EQ(missing->Identifier().Get<PoolKey>()->cidr, "10.0.0.0/8");
  EXPECT_EQ(*copy.Identifier().Get<std::string>(), "other");
}

// Each tester answers for its own type only, through wraps; a cause of another type inside
// does not make the outer error that type.
TEST(Errors, TestersAnswerForTheirTypeThroughWraps) {
  using Tester = bool (*)(const Error&);
  // Tester i belongs to error i in kErrors below. The loops rely on this shared order, so a new
  // type must go at the same place in both.
  const Tester kTesters[] = {IsResourceDoesNotExist, IsResourceAlreadyExists, IsResourceUpdateConflict,
                             IsConnectionUnauthorized, IsDatastoreError,      IsOperationNotSupported};
  const Error cause = Error::New("etcd said no");
  const Error kErrors[] = {Error::Make<ErrorResourceDoesNotExist>(cause, "k"),
                           Error::Make<ErrorResourceAlreadyExists>(cause, "k"),
                           Error::Make<ErrorResourceUpdateConflict>(std::nullopt, "k"),
                           Error::Make<ErrorConnectionUnauthorized>(cause),
                           Error::Make<ErrorDatastoreError>(cause, "k"),
                           Error::Make<ErrorOperationNotSupported>("Watch", "k")};
  // Tries all 36 pairs. Tester 2 must say true for error 2 but false for error 4, whose only cause
  // is the plain one.
  for (size_t t = 0; t < std::size(kTesters); ++t) {
    for (size_t e = 0; e < std::size(kErrors); ++e) {
      SCOPED_TRACE(kErrors[e].Message());
      EXPECT_EQ(kTesters[t](Error::Wrap(kErrors[e], "listing pools")), t == e) << "tester " << t;
    }
    EXPECT_FALSE(kTesters[t](cause));
  }
  // A datastore error wrapping a conflict is both.
  const Error both = Error::Make<ErrorDatastoreError>(kErrors[2], "k");
  // kErrors[2] is the conflict. The outer type matches directly and the inner one through the
  // exposed cause, so more than one tester can answer true for one error.
  EXPECT_TRUE(IsDatastoreError(both));
  EXPECT_TRUE(IsResourceUpdateConflict(both));
  // The identifier errors share their fields through one base.
  const auto* shared = errors::As<IdentifierError>(kErrors[1]);
  // Searching for the base type finds a derived error, here the already-exists one.
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Identifier().String(), "k");
  EXPECT_TRUE(errors::Is(kErrors[1], cause));
}

// Field texts and the three shapes of the validation error.
TEST(Errors, Validation) {
  EXPECT_EQ(ErroredField{.name = "spec.cidr"}.String(), "spec.cidr");
  EXPECT_EQ((ErroredField{.name = "spec.cidr", .reason = "required"}.String()), "spec.cidr (required)");
  EXPECT_EQ((ErroredField{.name = "spec.blockSize", .value = 5, .reason = "too small"}.String()),
            "spec.blockSize = '5' (too small)");
  // An empty string is still a value and prints as '', unlike an absent value, which drops the
  // equals sign and quotes altogether.
  EXPECT_EQ((ErroredField{.name = "metadata.name", .value = ""}.String()), "metadata.name = ''");

  // No fields, one field and several fields take different forms: a fixed text, a single line, and
  // a list in which each entry ends with a newline.
  EXPECT_EQ(ErrorValidation().Message(), "unknown validation error");
  EXPECT_EQ((ErrorValidation({{.name = "a", .value = 1}}).Message()), "error with field a = '1'");
  EXPECT_EQ((ErrorValidation({{.name = "a"}, {.name = "b", .reason = "why"}}).Message()),
            "error with the following fields:\n-  a\n-  b (why)\n");
}

// A datastore error reports its inner API status unchanged, or builds an "Invalid" one.
TEST(Errors, StatusOfDatastoreError) {
  // Reason and code differ from those of a built status, so equality shows that this one was
  // passed through.
  const meta::Status forbidden{.status = "Failure", .message = "no", .reason = "Forbidden", .code = 403};
  const ErrorDatastoreError fromApi(Error::Make<meta::APIStatusError>(forbidden), "pool-1");
  EXPECT_EQ(fromApi.Status(), forbidden);

  // The cause is no API status, so one is built: the message comes from the cause's text and the
  // details name from the printed identifier.
  const ErrorDatastoreError plain(Error::New("disk full"), PoolKey{"10.0.0.0/8"});
  const meta::Status want{.status = "Failure",
                          .message = "disk full",
                          .reason = "Invalid",
                          .details = meta::StatusDetails{.name = "IPPool(cidr=10.0.0.0/8)"},
                          .code = 400};
  EXPECT_EQ(plain.Status(), want);
}

// PanicIfErrored logs a panic-level line with the error as a field, then raises; nothing for no error.
TEST(Errors, PanicIfErrored) {
  // Must exist before the calls, so that their log lines land in it.
  platform::log::LogCapture capture;
  EXPECT_NO_THROW(PanicIfErrored(std::nullopt, "never %d", 1));
  EXPECT_EQ(capture.Lines(), "");
  try {
    // The panic carries only the formatted message; the error's own text, boom, appears in the log
    // field alone.
    PanicIfErrored(Error::New("boom"), "building path for %v", PoolKey{"fd00::/8"});
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "building path for IPPool(cidr=fd00::/8)");
  }
  // Equality with the whole capture also proves that exactly one line was written.
  EXPECT_EQ(capture.Lines(), "level=panic msg=\"building path for IPPool(cidr=fd00::/8)\" error=boom\n");
}

}  // namespace
}  // namespace nerova::errors
