#pragma once
// platform/k8s/meta/condition.h: one observed condition of an object's status.
//
//   Condition ready{.type = "Ready", .status = std::string(kConditionTrue),
//                   .lastTransitionTime = Time::Now(clock), .reason = "Synced", .message = ""};
//   {"type":"Ready","status":"True","lastTransitionTime":"2024-03-01T12:30:05Z","reason":"Synced","message":""}
//
//   SetStatusCondition   adds a condition to a list, or updates the one of its type

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/time.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::meta {

/// Condition.status values.
inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

/// A condition: only observedGeneration is left out (when 0); lastTransitionTime is null when
/// zero; the texts are always written.
struct Condition {
  /// The condition's name, in CamelCase ("Ready").
  std::string type{};
  /// kConditionTrue, kConditionFalse or kConditionUnknown.
  std::string status{};
  /// The object generation the condition was computed from.
  int64_t observedGeneration = 0;
  /// When status last changed.
  Time lastTransitionTime{};
  /// A CamelCase word saying why.
  std::string reason{};
  /// A description for people.
  std::string message{};

  friend bool operator==(const Condition&, const Condition&) = default;
  NEROVA_JSON_CODEC(Condition);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Condition", json::Field("type", &Condition::type), json::Field("status", &Condition::status),
                        json::Field("observedGeneration", &Condition::observedGeneration, json::kOmitEmpty),
                        json::Field("lastTransitionTime", &Condition::lastTransitionTime),
                        json::Field("reason", &Condition::reason), json::Field("message", &Condition::message));
  }
};

/// Adds condition to conditions, or updates the condition of its type in place (status, reason,
/// message, observed generation). The transition time changes only when the condition is
/// added or its status changes: it becomes condition's own time, or now when that is zero.
/// Gives whether conditions changed.
bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, Time now);

}  // namespace nerova::platform::k8s::meta
