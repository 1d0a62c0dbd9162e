/*
 * Turns the backend's list options into Kubernetes ones and runs the page loop behind PagedList.
 * The loop sees only list metadata: fetch keeps the objects on the caller's side and discard
 * empties them, so one compiled loop serves every item type. The revision it returns becomes that
 * of the whole result.
 */
#include "lib/backend/k8s/resources/paged_list.h"

#include "lib/backend/model/resource.h"
#include "platform/k8s/client/status_error.h"

namespace nerova::backend::k8s::resources {

namespace client = platform::k8s::client;
namespace log = platform::log;

Result<client::ListOptions> ListOptionsToK8sListOptions(const model::ListInterface& list, std::string_view revision) {
  client::ListOptions options;
  // Get gives null for other kinds of list options, which are then listed without a label filter.
  if (const auto* resources = list.Get<model::ResourceListOptions>();
      resources != nullptr && resources->GetLabelSelector()) {
    auto selector = resources->GetLabelSelector()->AsSelector();
    if (!selector) {
      return Error::Wrap(std::move(selector).error(), "label selector of " + list.String());
    }
    options.labelSelector = selector->String();
  }
  options.resourceVersion = std::string(revision);
  // The API server refuses a match without a resource version, so an empty revision leaves both
  // unset.
  if (!revision.empty()) {
    options.resourceVersionMatch = std::string(client::kResourceVersionMatchNotOlderThan);
  }
  return options;
}

namespace internal {

Result<PagedOutcome> RunPages(const Context& ctx, const client::ListOptions& options, const model::ListInterface& list,
                              const FetchPage& fetch, const std::function<void()>& discard) {
  // A copy, because the fallback below needs the caller's options without limit or token.
  client::ListOptions pageOptions = options;
  pageOptions.limit = kPageSize;
  PagedOutcome outcome;
  for (bool first = true;; first = false) {
    if (auto err = ctx.Err()) {
      return K8sErrorToNerova(*err, list);
    }
    auto page = fetch(ctx, pageOptions);
    if (!page) {
      Error err = std::move(page).error();
      // An empty token means the first page failed, so there is no continuation to recover from.
      if (!client::IsExpired(err) || pageOptions.continueToken.empty()) {
        return K8sErrorToNerova(std::move(err), list);
      }
      // The continuation outlived the server's history: read the kind again in one request,
      // without the pages read so far, which may overlap it.
      discard();
      if (auto ctxErr = ctx.Err()) {
        return K8sErrorToNerova(*ctxErr, list);
      }
      auto whole = fetch(ctx, options);
      if (!whole) {
        return K8sErrorToNerova(std::move(whole).error(), list);
      }
      outcome.revision = std::move(whole->resourceVersion);
      return outcome;
    }
    if (first) {
      outcome.revision = page->resourceVersion;
    }
    // The token ends the loop, not the page's size: 1200 objects come as 500, 500 and 200, the
    // last without a token.
    if (page->continueToken.empty()) {
      return outcome;
    }
    pageOptions.continueToken = std::move(page->continueToken);
    // The token already fixes the version being read, and the API server rejects a continued
    // request that also names one.
    pageOptions.resourceVersion.clear();
    pageOptions.resourceVersionMatch.clear();
    outcome.paged = true;
  }
}

void LogListCompleted(const log::Entry& logCxt, bool paged) {
  logCxt.WithField("pagedList", paged).Debug("List() call completed, convert results");
}

void LogSkipped(const log::Entry& logCxt, const Error& err, const ObjectIdentity& identity) {
  logCxt.WithError(err).WithField("Item", identity).Warn("unable to process resource, skipping");
}

}  // namespace internal
}  // namespace nerova::backend::k8s::resources
