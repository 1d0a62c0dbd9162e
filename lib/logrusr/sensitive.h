#pragma once
// lib/logrusr/sensitive.h: which configuration values must be hidden when logged.

#include <string_view>

namespace nerova::logrusr {

/// True when a parameter's name looks secret, in any letter case: it contains password,
/// passwd, passphrase, token, bearer, secret, credential, authorization, cookie or private,
/// or ends in key, cert, kubeconfig or kubeconfiginline. A name ending in file or path is
/// never secret (it names where a secret is, not the secret).
bool IsSensitiveParam(std::string_view name);

}  // namespace nerova::logrusr
