#pragma once
// confd/etc/render_testing.h: the project's template resources loaded and rendered as the render
// cycle renders them, for the templates' test and the benchmark: the resource's keys expanded
// under its prefix, the key store filled from GetValues with the prefix taken off, the function
// map with the store functions and getBGPConfig, the cache as ".".
//
//   Resource bird = LoadResource("bird");
//   NEROVA_TRY(std::string text, Render(client, bird));

#include "confd/pkg/store/store.h"
#include "confd/pkg/template/template.h"
#include "confd/pkg/tomldecode/tomldecode.h"
#include "platform/gotemplate/template.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nerova::confd::testing {

namespace gt = platform::gotemplate;

/// The folder of conf.d/ and templates/ (set by the build).
inline std::filesystem::path EtcDir() { return NEROVA_CONFD_ETC_DIR; }

/// What the tests read of a resource file's table "template".
struct Resource {
  std::string src;
  std::string dest;
  std::vector<std::string> keys;
  std::string checkCmd;
  std::string reloadCmd;
  std::string prefix;
};
struct ResourceFile {
  Resource resource;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Resource LoadResource(const std::string& name) {
  static const auto resourceFields = tomldecode::Fields<Resource>()
                                         .Text("Src", &Resource::src)
                                         .Text("Dest", &Resource::dest)
                                         .TextList("Keys", &Resource::keys)
                                         .Text("check_cmd", &Resource::checkCmd)
                                         .Text("reload_cmd", &Resource::reloadCmd)
                                         .Text("Prefix", &Resource::prefix);
  static const auto fileFields = tomldecode::Fields<ResourceFile>().Table("template", &ResourceFile::resource,
                                                                          resourceFields);
  const std::filesystem::path path = EtcDir() / "conf.d" / (name + ".toml");
  ResourceFile file;
  auto decoded = tomldecode::Decode(ReadFile(path), path.string(), fileFields, file);
  if (!decoded) {
    throw std::runtime_error(decoded.error().Message());
  }
  return file.resource;
}

/// The render of one resource over client; a resource file that does not decode throws.
inline Result<std::string> Render(store::StoreClient& client, const Resource& r) {
  std::vector<std::string> expanded;
  for (const std::string& k : r.keys) {
    expanded.push_back(r.prefix + k);
  }
  NEROVA_TRY(auto values, client.GetValues(expanded));
  auto keys = std::make_shared<tmpl::KeyStore>();
  for (const auto& [k, v] : values) {
    keys->Set(k.starts_with(r.prefix) ? k.substr(r.prefix.size()) : k, v);
  }
  gt::FuncMap funcs = tmpl::NewFuncMap();
  tmpl::AddKeyStoreFuncs(funcs, keys);
  tmpl::AddNerovaFuncs(funcs);
  gt::Template t(r.src);
  t.Funcs(funcs);
  NEROVA_CHECK(t.Parse(ReadFile(EtcDir() / "templates" / r.src)));
  // The cache outlives the render; the value only borrows it.
  std::shared_ptr<store::StoreClient> borrowed(&client, [](store::StoreClient*) {});
  return t.Execute(tmpl::StoreClientValue(borrowed));
}

}  // namespace nerova::confd::testing
