#pragma once
// api/profile.h: profiles: rules and labels applied to the endpoints that name them.
//
//   Profile, ProfileList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a Profile.
struct ProfileSpec {
  friend bool operator==(const ProfileSpec&, const ProfileSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("ProfileSpec"); }
};

/// Profile: rules and labels for the endpoints that name the profile.
NEROVA_API_KIND(Profile);

}  // namespace nerova::api
