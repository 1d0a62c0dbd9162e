#pragma once
// lib/backend/k8s/resources/profile_watcher.h: one watch of profiles joined from a watch of
// namespace profiles and a watch of service-account profiles.
//
//   NewProfileWatcher   the joined watch over two watches that already yield profile pairs
//
//   api::WatchPtr joined = NewProfileWatcher(ctx, converter, std::move(namespaces), std::move(accounts));
//   // events of both sides, in the order they were taken, on one queue of 100
//
// One task takes whichever comes first of the context ending, an event of either side or either
// side's queue closing, and passes every event on. It keeps the latest resource version seen on
// each side, so that a consumer can resume both:
//   added, modified, deleted   the side's part of the pair's revision ("ns/" or "/sa") becomes
//                              that side's latest; the pair keeps its revision, and its value is
//                              a copy of the profile whose metadata.resourceVersion is both
//                              latest joined ("ns/sa")
//   bookmark                   its revision becomes the side's latest, and the bookmark carries
//                              both latest joined ("900/40")
//   error                      passed on unchanged
// The task ends when the context ends (Stop), when either side's queue closes, or when the
// context ends while it waits for room in the queue; it then stops both sides, closes the
// queue and reports HasTerminated once both sides report it too (an idle side that never does
// keeps it false). Destroying the handle stops the watch and waits for the task.

#include "lib/backend/api/watch.h"
#include "lib/backend/k8s/conversion/converter.h"
#include "lib/std/context/context.h"

namespace nerova::backend::k8s::resources {

/// The joined watch of nsWatch and saWatch (see the file comment); converter gives the joined
/// revisions.
api::WatchPtr NewProfileWatcher(const Context& ctx, conversion::ConverterPtr converter, api::WatchPtr nsWatch,
                                api::WatchPtr saWatch);

}  // namespace nerova::backend::k8s::resources
