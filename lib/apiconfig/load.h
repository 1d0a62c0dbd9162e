#pragma once
// lib/apiconfig/load.h: loading the datastore client configuration.
//
//   NEROVA_TRY(NerovaAPIConfig config, LoadClientConfig(path));   // "" reads the environment
//
// From a file or bytes: a YAML or JSON document, decoded strictly (a key the record does not
// have, or one given twice, is an error), whose apiVersion must be "nerova.dev/v3" and kind
// "NerovaAPIConfig". From the environment: each setting from NEROVA_<NAME>, or from <NAME>
// when the prefixed variable is not set at all (set to "" counts as set). Both then apply the
// defaults. Error texts name fields, variables and positions, never the values of secrets.

#include "lib/apiconfig/config.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <string_view>

namespace nerova::apiconfig {

/// From the file at path when path is not empty (the environment's settings are then not
/// read at all), else from the environment.
Result<NerovaAPIConfig> LoadClientConfig(std::string_view path,
                                         const platform::os::Env& env = platform::os::ProcessEnv());

/// From the file at path. A read failure is returned as it is; a bad document as
/// "syntax error in <path>: <reason>".
Result<NerovaAPIConfig> LoadClientConfigFromFile(std::string_view path,
                                                 const platform::os::Env& env = platform::os::ProcessEnv());

/// From a YAML or JSON document. Fails with "failed to parse config as YAML/JSON: <reason>",
/// "invalid config file: unknown APIVersion '<v>'" or "invalid config file: expected kind
/// 'NerovaAPIConfig', got '<k>'" (the version is checked first).
Result<NerovaAPIConfig> LoadClientConfigFromBytes(std::string_view data,
                                                  const platform::os::Env& env = platform::os::ProcessEnv());

/// From the environment. A value that does not convert to its setting's type fails with
/// "failed to load config from env vars: <variable, setting, value, type and reason>".
Result<NerovaAPIConfig> LoadClientConfigFromEnvironment(const platform::os::Env& env = platform::os::ProcessEnv());

/// Fills defaults in place: an empty datastore type becomes "etcdv3" when etcd endpoints are
/// set, else "kubernetes"; for "kubernetes" without a kubeconfig or an API endpoint,
/// $HOME/.kube/config becomes the kubeconfig when that file exists. env gives HOME.
void ApplyConfigDefaults(NerovaAPIConfig& config, const platform::os::Env& env = platform::os::ProcessEnv());

}  // namespace nerova::apiconfig
