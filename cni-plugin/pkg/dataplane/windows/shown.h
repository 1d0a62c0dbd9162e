#pragma once
// cni-plugin/pkg/dataplane/windows/shown.h: how HNS objects show in the dataplane's log lines.

#include "lib/std/json/json.h"

#include <string>
#include <utility>

namespace nerova::cni_plugin::dataplane::windows {

/// An HNS object as a log line shows it: its JSON document.
template <class T>
std::string Shown(const T& object) {
  Result<std::string> text = stdx::json::Encode(object);
  return text ? *std::move(text) : std::string("<unprintable>");
}

}  // namespace nerova::cni_plugin::dataplane::windows
