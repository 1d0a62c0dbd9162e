#pragma once
// lib/backend/k8s/resources/paged_list.h: listing Kubernetes objects page by page into a
// KVPairList.
//
//   ListOptionsToK8sListOptions   the Kubernetes list options of the backend's list options
//                                 and revision
//   PageFunc<TList>               one request for one page of a kind
//   PagedList                     every page of a listing, then every object converted
//
//   PageFunc<api::IPPoolList> page = [&](const Context& ctx, const client::ListOptions& options)
//       -> Result<api::IPPoolList> {
//     NEROVA_TRY(std::string body, rest.List(ctx, {.resource = "IPPools"}, options));
//     return stdx::json::Decode<api::IPPoolList>(body);
//   };
//   NEROVA_TRY(model::KVPairList pairs, PagedList<api::IPPoolList>(ctx, logCxt, revision, list, toPairs, page));
//
// The listing asks for pages of kPageSize objects, the first at the requested revision (with
// the match "NotOlderThan" when one is given), each later one with the continuation token and
// no revision. When a later page fails because its token expired (reason "Expired"), the pages
// read so far are dropped and the whole kind is read in one request without a limit, so no
// object is returned twice. Every other failure, and an "Expired" first page, ends the listing
// with the error mapped by K8sErrorToNerova (which leaves "Expired" unchanged, so the caller can
// start again without a revision). A context that ends between pages ends the listing with its
// error, mapped the same way.
//
// Once every page is in, each object is converted in order; one whose conversion fails is
// logged at warning level as "unable to process resource, skipping" with the error and the
// object's identity (never its content) and left out. The result carries the listing's
// revision: that of its first page.
//
// The listing runs on the caller's task, one request at a time.

#include "lib/backend/k8s/resources/convert.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/log/log.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {

/// Objects asked for per page.
inline constexpr int64_t kPageSize = 500;

/// The Kubernetes list options of list and revision: the text of the list's label selector
/// when it has a set one (resource list options), the revision as resource version and, when
/// the revision is non-empty, the match "NotOlderThan"; nothing else. A label selector that
/// does not hold (an unknown operator, a bad key or value) is an error naming it, rather than
/// a listing of more than was asked for.
Result<platform::k8s::client::ListOptions> ListOptionsToK8sListOptions(const model::ListInterface& list,
                                                                       std::string_view revision);

/// One request for one page of a kind, with the list options filled in by the listing; the
/// page function adds its own filters (a field selector, a namespace).
template <class TList>
using PageFunc = std::function<Result<TList>(const Context& ctx, const platform::k8s::client::ListOptions& options)>;

namespace internal {

/// The item type of a list record's `items`, a list or an optional list.
template <class Items>
struct ItemOf {
  using type = typename Items::value_type;
};
template <class T>
struct ItemOf<std::optional<std::vector<T>>> {
  using type = T;
};
template <class T>
std::vector<T>* ItemsOf(std::vector<T>& items) {
  return &items;
}
template <class T>
std::vector<T>* ItemsOf(std::optional<std::vector<T>>& items) {
  return items ? &*items : nullptr;
}

/// How a listing came out.
struct PagedOutcome {
  /// The resource version of the listing's first page (or of its one request).
  std::string revision;
  /// More than one page was read.
  bool paged = false;
};

/// Asks for one page and keeps its objects; returns the page's list metadata.
using FetchPage = std::function<Result<platform::k8s::meta::ListMeta>(
    const Context& ctx, const platform::k8s::client::ListOptions& options)>;

/// The page loop: requests pages through fetch starting from options; before the one-request
/// fallback, discard drops the objects kept so far. Errors come back mapped for list.
Result<PagedOutcome> RunPages(const Context& ctx, const platform::k8s::client::ListOptions& options,
                              const model::ListInterface& list, const FetchPage& fetch,
                              const std::function<void()>& discard);
/// The debug line after the last page.
void LogListCompleted(const platform::log::Entry& logCxt, bool paged);
/// The warning line of an object that did not convert.
void LogSkipped(const platform::log::Entry& logCxt, const Error& err, const ObjectIdentity& identity);

}  // namespace internal

/// Lists a kind page by page through page and converts each object with convert (see the
/// file comment). TList is a list record with `metadata` (meta::ListMeta) and `items` (a
/// list, or an optional one, of the kind's records).
template <class TList, class Item = typename internal::ItemOf<decltype(TList::items)>::type>
Result<model::KVPairList> PagedList(const Context& ctx, const platform::log::Entry& logCxt, std::string_view revision,
                                    const model::ListInterface& list,
                                    const std::type_identity_t<ConvertK8sResourceToKVPairs<Item>>& convert,
                                    const std::type_identity_t<PageFunc<TList>>& page) {
  NEROVA_TRY(platform::k8s::client::ListOptions options, ListOptionsToK8sListOptions(list, revision));
  std::vector<Item> items;
  const internal::FetchPage fetch =
      [&](const Context& pageCtx,
          const platform::k8s::client::ListOptions& pageOptions) -> Result<platform::k8s::meta::ListMeta> {
    NEROVA_TRY(TList got, page(pageCtx, pageOptions));
    if (std::vector<Item>* pageItems = internal::ItemsOf(got.items)) {
      items.insert(items.end(), std::make_move_iterator(pageItems->begin()), std::make_move_iterator(pageItems->end()));
    }
    return std::move(got.metadata);
  };
  NEROVA_TRY(internal::PagedOutcome outcome, internal::RunPages(ctx, options, list, fetch, [&] { items.clear(); }));
  internal::LogListCompleted(logCxt, outcome.paged);

  model::KVPairList result{.revision = std::move(outcome.revision)};
  result.kvPairs.reserve(items.size());
  for (Item& item : items) {
    ObjectIdentity identity = IdentityOf(item);
    auto pairs = convert(std::move(item));
    if (!pairs) {
      internal::LogSkipped(logCxt, pairs.error(), identity);
      continue;
    }
    for (model::KVPair& pair : *pairs) {
      result.kvPairs.push_back(std::make_shared<model::KVPair>(std::move(pair)));
    }
  }
  return result;
}

}  // namespace nerova::backend::k8s::resources
