/*
 * Turns kubeconfig text into a Config in two stages: yaml-cpp parses the text into a tree, then
 * Reader walks the tree and checks each value it takes. Reader's helpers throw a FieldError at the
 * first problem, and Load turns that into an Error prefixed with the source, so callers get a
 * whole Config or none. The dotted field path is built on the way down and serves only for error
 * messages. LoadFromFile adds the file's folder as the base for relative paths, and Merge combines
 * Configs that are already loaded.
 */
#include "platform/k8s/clientcmd/kubeconfig.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/hash/encoding.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

namespace nerova::platform::k8s::clientcmd {

namespace {

using stdx::gofmt::Sprintf;

// What goes wrong while reading one field: thrown inside this file only and turned into an
// Error by Load, so the recursive readers stay short.
struct FieldError {
  // A dotted path such as users[0].user.token, or empty when the problem is the document as a
  // whole.
  std::string field;
  std::string problem;
};

class Reader {
 public:
  explicit Reader(std::string_view baseDir) : baseDir_(baseDir) {}

  // Sections are read in a fixed order, so with several mistakes in a file the one in clusters is
  // reported before one in users or contexts. The emplace calls can't meet an existing key, since
  // ReadList refuses duplicate names first. Whether the current context names an entry of contexts
  // is not checked.
  Config Read(const YAML::Node& root) {
    Config config;
    if (!root || root.IsNull()) {
      return config;
    }
    Expect(root.IsMap(), "", "must be a mapping");
    ReadList(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& node, const std::string& field) {
      config.clusters.emplace(name, ReadCluster(node, field));
    });
    ReadList(root, "users", "user", [&](const std::string& name, const YAML::Node& node, const std::string& field) {
      config.authInfos.emplace(name, ReadUser(node, field));
    });
    ReadList(root, "contexts", "context", [&](const std::string& name, const YAML::Node& node, const std::string& field) {
      config.contexts.emplace(name, ReadContext(node, field));
    });
    config.currentContext = Text(root, "current-context", "current-context");
    return config;
  }

 private:
  // The problem argument is built by the caller even when ok is true, so its expression must be
  // valid in both cases.
  static void Expect(bool ok, const std::string& field, std::string problem) {
    if (!ok) {
      throw FieldError{field, std::move(problem)};
    }
  }

  static std::string Join(const std::string& field, std::string_view key) {
    return field.empty() ? std::string(key) : field + "." + std::string(key);
  }

  // The scalar text at key, or "" when the key is absent or null.
  static std::string Text(const YAML::Node& parent, std::string_view key, const std::string& field) {
    const YAML::Node node = parent[std::string(key)];
    if (!node || node.IsNull()) {
      return "";
    }
    Expect(node.IsScalar(), field, "must be a text");
    // This is the text as written, whatever YAML might make of it: an unquoted 123 is accepted and
    // read as the string 123.
    return node.Scalar();
  }

  // An absent or null key means false, but any other spelling is an error. A value of yes or 1 is
  // therefore refused rather than quietly read as false.
  static bool Bool(const YAML::Node& parent, std::string_view key, const std::string& field) {
    const YAML::Node node = parent[std::string(key)];
    if (!node || node.IsNull()) {
      return false;
    }
    Expect(node.IsScalar(), field, "must be true or false");
    const std::string& text = node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") {
      return true;
    }
    Expect(text == "false" || text == "False" || text == "FALSE", field, "must be true or false");
    return false;
  }

  // Base64 data as Go writes []byte fields; errors name the field and never show the data.
  static std::string Data(const YAML::Node& parent, std::string_view key, const std::string& field) {
    const std::string text = Text(parent, key, field);
    if (text.empty()) {
      return "";
    }
    auto decoded = stdx::hash::Base64Decode(text);
    // The conditional is needed because the argument is evaluated on success too, when there is no
    // error to ask for a message.
    Expect(decoded.ok(), field, decoded ? "" : decoded.error().Message());
    return *decoded;
  }

  // Resolution works on the text alone and doesn't touch the disk: with base /home/me/.kube, the
  // path ../tokens/alice becomes /home/me/tokens/alice. An empty path must stay empty, or an unset
  // field would turn into the base folder itself.
  std::string File(const YAML::Node& parent, std::string_view key, const std::string& field) const {
    const std::string path = Text(parent, key, field);
    // Backslash and volume prefixes are tested by hand because std::filesystem on other platforms
    // would treat such Windows paths as relative and join them to the base.
    if (path.empty() || baseDir_.empty() || path.front() == '/' || path.front() == '\\' ||
        !os::WinVolumeName(path).empty()) {
      return path;
    }
    return (std::filesystem::path(baseDir_) / path).lexically_normal().string();
  }

  // Refusal looks at the key alone, so exec with a null value is refused as well. Keys that are
  // neither refused nor read pass without an error.
  static void CheckKeys(const YAML::Node& node, const std::string& field, std::initializer_list<std::string_view> refused) {
    Expect(node.IsMap(), field, "must be a mapping");
    for (const auto& entry : node) {
      Expect(entry.first.IsScalar(), field, "keys must be texts");
      const std::string& key = entry.first.Scalar();
      for (std::string_view r : refused) {
        Expect(key != r, Join(field, key), "is not supported by this client");
      }
    }
  }

  // Calls fn with the name, the inner mapping and its field path for each entry, in file order.
  // Names need to be unique within one list only; a cluster and a user may share one.
  template <class Fn>
  static void ReadList(const YAML::Node& root, std::string_view key, std::string_view inner, Fn&& fn) {
    const YAML::Node list = root[std::string(key)];
    if (!list || list.IsNull()) {
      return;
    }
    Expect(list.IsSequence(), std::string(key), "must be a list");
    std::set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string field = Sprintf("%s[%d]", key, i);
      const YAML::Node item = list[i];
      Expect(item.IsMap(), field, "must be a mapping");
      const std::string name = Text(item, "name", field + ".name");
      Expect(!name.empty(), field + ".name", "must not be empty");
      Expect(seen.insert(name).second, field + ".name", Sprintf("duplicate name %q", name));
      const std::string innerField = Join(field, inner);
      const YAML::Node body = item[std::string(inner)];
      // An entry with just a name is valid and gets default values. It is passed on as an empty
      // mapping because CheckKeys would reject a null node.
      if (!body || body.IsNull()) {
        fn(name, YAML::Node(YAML::NodeType::Map), innerField);
        continue;
      }
      fn(name, body, innerField);
    }
  }

  // CheckKeys runs first so that the lookups below it work on a mapping. When both the file and
  // the data form of the certificate are given, both are kept and no preference is applied here.
  Cluster ReadCluster(const YAML::Node& node, const std::string& field) const {
    CheckKeys(node, field, {"proxy-url"});
    Cluster c;
    c.server = Text(node, "server", Join(field, "server"));
    c.certificateAuthority = File(node, "certificate-authority", Join(field, "certificate-authority"));
    c.certificateAuthorityData = Data(node, "certificate-authority-data", Join(field, "certificate-authority-data"));
    c.insecureSkipTLSVerify = Bool(node, "insecure-skip-tls-verify", Join(field, "insecure-skip-tls-verify"));
    c.tlsServerName = Text(node, "tls-server-name", Join(field, "tls-server-name"));
    return c;
  }

  AuthInfo ReadUser(const YAML::Node& node, const std::string& field) const {
    CheckKeys(node, field,
              {"exec", "auth-provider", "username", "password", "as", "as-uid", "as-groups", "as-user-extra"});
    AuthInfo u;
    u.clientCertificate = File(node, "client-certificate", Join(field, "client-certificate"));
    u.clientCertificateData = Data(node, "client-certificate-data", Join(field, "client-certificate-data"));
    u.clientKey = File(node, "client-key", Join(field, "client-key"));
    u.clientKeyData = SecretString(Data(node, "client-key-data", Join(field, "client-key-data")));
    u.token = SecretString(Text(node, "token", Join(field, "token")));
    u.tokenFile = File(node, "tokenFile", Join(field, "tokenFile"));
    return u;
  }

  // The cluster and user are kept as plain names; nothing checks that the lists define them.
  ContextInfo ReadContext(const YAML::Node& node, const std::string& field) const {
    CheckKeys(node, field, {});
    ContextInfo c;
    c.cluster = Text(node, "cluster", Join(field, "cluster"));
    c.authInfo = Text(node, "user", Join(field, "user"));
    c.namespaceName = Text(node, "namespace", Join(field, "namespace"));
    return c;
  }

  // Empty means relative paths are returned exactly as written.
  std::string baseDir_;
};

}  // namespace

Result<Config> Load(std::string_view text, std::string_view source, std::string_view baseDir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // The mark locates the problem; the message of yaml-cpp never quotes the input.
    return Error::New(Sprintf("%s: not valid YAML at line %d, column %d: %s", source, e.mark.line + 1,
                              e.mark.column + 1, e.msg));
  }
  // Walking the tree can raise yaml-cpp exceptions of its own besides FieldError, so both are
  // caught here.
  try {
    return Reader(baseDir).Read(root);
  } catch (const FieldError& e) {
    // A problem with the whole document has no path, and this avoids an empty part between two
    // colons.
    if (e.field.empty()) {
      return Error::New(Sprintf("%s: %s", source, e.problem));
    }
    return Error::New(Sprintf("%s: %s: %s", source, e.field, e.problem));
  } catch (const YAML::Exception& e) {
    return Error::New(Sprintf("%s: %s", source, e.msg));
  }
}

Result<Config> LoadFromFile(std::string_view path) {
  NEROVA_TRY(const std::string text, os::ReadFile(path));
  // A bare file name has an empty parent, which Load would take as a request not to resolve.
  // Passing a dot instead resolves against the current folder, so ./u.key becomes u.key.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return Load(text, path, dir.empty() ? "." : dir);
}

void Merge(Config& into, const Config& from) {
  // Insert skips names already present and takes an entry whole, so fields missing from a kept
  // entry are not filled in from the other one.
  into.clusters.insert(from.clusters.begin(), from.clusters.end());
  into.authInfos.insert(from.authInfos.begin(), from.authInfos.end());
  into.contexts.insert(from.contexts.begin(), from.contexts.end());
  if (into.currentContext.empty()) {
    into.currentContext = from.currentContext;
  }
}

}  // namespace nerova::platform::k8s::clientcmd
