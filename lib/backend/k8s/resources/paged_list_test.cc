/*
 * Exercises the conversion of list options and the paged listing built on them, using an
 * in-process API server instead of a cluster. The fixture tests seed pools, list them through a
 * page function that sends REST requests and decodes the answers, then compare the returned pairs
 * with the requests the server recorded. Seeding comes first, because expected revisions are read
 * from the server afterwards. Recorded requests pile up in the shared server, so a test that runs
 * several listings clears them in between.
 */
#include "lib/backend/k8s/resources/paged_list.h"

#include "api/ippool.h"
#include "lib/backend/k8s/resources/list_watch_testing.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/status_error.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;

using listwatchtesting::kMarker;
using listwatchtesting::kPools;
constexpr std::string_view kPoolsPath = "/apis/crd.nerova.dev/v1/ippools";

// The zero padding makes name order equal to number order up to 9999, so the last of 1200 pools is
// pool-1199 whether they are ordered by name or by seeding.
std::string PoolName(int i) { return fmt::format("pool-{:04}", i); }

// The list options and revision of one table row.
TEST(ListOptionsToK8sListOptions, SelectorAndRevision) {
  model::ResourceListOptions selected{.kind = "IPPool"};
  // The values go in as b, a and the table expects "tier in (a,b)", so the row also pins that they
  // are sorted.
  selected.labelSelector = platform::k8s::meta::LabelSelector{
      .matchLabels = {{"app", "web"}},
      .matchExpressions = {{.key = "tier", .operatorName = "In", .values = {"b", "a"}}}};
  struct Row {
    std::string_view name;
    model::ListInterface list;
    std::string_view revision;
    std::string selector, resourceVersion, match;
  };
  // An empty revision leaves both version fields empty, while "0" counts as a revision and gets
  // NotOlderThan just as 42 does. The last row passes options of another type, which must give an
  // empty selector and not an error.
  const Row rows[] = {
      {"no revision", model::ResourceListOptions{.kind = "IPPool"}, "", "", "", ""},
      {"revision 0", model::ResourceListOptions{.kind = "IPPool"}, "0", "", "0", "NotOlderThan"},
      {"revision 42", model::ResourceListOptions{.kind = "IPPool"}, "42", "", "42", "NotOlderThan"},
      {"selector", selected, "", "app=web,tier in (a,b)", "", ""},
      {"options without a selector", model::BlockListOptions{}, "7", "", "7", "NotOlderThan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(auto options, ListOptionsToK8sListOptions(row.list, row.revision));
    EXPECT_EQ(options.labelSelector, row.selector);
    EXPECT_EQ(options.resourceVersion, row.resourceVersion);
    EXPECT_EQ(options.resourceVersionMatch, row.match);
    // The conversion sets no limit, so the page size of 500 seen in the listing tests is not its
    // doing.
    EXPECT_EQ(options.limit, 0);
    EXPECT_TRUE(options.fieldSelector.empty());
    EXPECT_TRUE(options.continueToken.empty());
    EXPECT_FALSE(options.allowWatchBookmarks);
    EXPECT_EQ(options.timeoutSeconds, 0);
  }

  model::ResourceListOptions bad{.kind = "IPPool"};
  // Near is not a Kubernetes selector operator. Ignoring it would widen the listing to every
  // object, so the conversion has to fail.
  bad.labelSelector = platform::k8s::meta::LabelSelector{.matchExpressions = {{.key = "tier", .operatorName = "Near"}}};
  EXPECT_FALSE(ListOptionsToK8sListOptions(bad, "")) << "a selector that does not hold is not dropped";
}

class PagedListing : public ::testing::Test {
 protected:
  // The debug level lets the tests look at everything a listing logs, including lines that would
  // be hidden at info. The transport belongs to server_, hence the deleter that does nothing.
  PagedListing()
      : server_({.customGroups = tests::k8s_apiserver::CustomGroups::kCrdGroupOnly}),
        rest_(std::shared_ptr<client::Transport>(&server_.InProcess(), [](client::Transport*) {}),
              {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"}) {
    log::StandardLogger().SetLevel(log::Level::kDebug);
  }
  // The standard logger outlives the fixture, so its level is lowered again for later tests. It
  // becomes info whatever it was before.
  ~PagedListing() override { log::StandardLogger().SetLevel(log::Level::kInfo); }

  void SeedPools(int n) {
    for (int i = 0; i < n; ++i) {
      Json pool{{"apiVersion", "crd.nerova.dev/v1"},
                {"kind", "IPPool"},
                {"metadata", {{"name", PoolName(i)}, {"annotations", {{"note", kMarker}}}}},
                {"spec", {{"cidr", fmt::format("10.{}.{}.0/24", i / 256, i % 256)}}}};
      ASSERT_OK(server_.Seed(kPools, std::move(pool)));
    }
  }

  // The page function of the pools, calling after(n) once page n (from 1) came back.
  PageFunc<v3::IPPoolList> Pages(std::function<void(int)> after = {}) {
    // The lambda is mutable because the page count lives in it. Each call of Pages starts a new
    // count at 0, and a request that fails or does not decode is not counted.
    return [this, after = std::move(after), calls = 0](
               const Context& ctx, const client::ListOptions& options) mutable -> Result<v3::IPPoolList> {
      NEROVA_TRY(std::string body, rest_.List(ctx, {.resource = "IPPools"}, options));
      NEROVA_TRY(v3::IPPoolList list, stdx::json::Decode<v3::IPPoolList>(body));
      // The hook runs after the server has answered but before the listing sees the page, so what
      // it changes first affects the next request.
      if (after) {
        after(++calls);
      }
      return list;
    };
  }

  static Result<std::vector<model::KVPair>> ToPairs(v3::IPPool&& pool) {
    if (pool.metadata.name == "pool-0007") {
      return Error::New("pool-0007 does not convert");
    }
    // Name and revision are read before the pool is moved into the value; after the move they
    // could no longer be relied on.
    model::KVPair pair{.key = model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"},
                       .revision = pool.metadata.resourceVersion};
    pair.value = model::Value::Make(std::move(pool));
    return std::vector<model::KVPair>{std::move(pair)};
  }

  Result<model::KVPairList> List(const Context& ctx, std::string_view revision, PageFunc<v3::IPPoolList> page) {
    return PagedList<v3::IPPoolList>(ctx, log::WithField("resource", "IPPool"), revision, kList, ToPairs, page);
  }

  // Requests with another method or path are left out, so the size of the result is the number of
  // list calls since the last ClearRequests.
  std::vector<RequestRecord> ListRequests() const {
    std::vector<RequestRecord> lists;
    for (RequestRecord& r : server_.Requests()) {
      if (r.method == "GET" && r.path == kPoolsPath) {
        lists.push_back(std::move(r));
      }
    }
    return lists;
  }

  // Every pool but the one that does not convert, each once, in order.
  static void ExpectAllPools(const model::KVPairList& list, int n) {
    // One less than n because pool-0007 is skipped: 1200 seeded pools give 1199 pairs. The check
    // needs n above 8, so that the skipped pool exists and is not the last one.
    ASSERT_EQ(list.kvPairs.size(), static_cast<size_t>(n - 1));
    std::set<std::string> names;
    for (const auto& pair : list.kvPairs) {
      names.insert(pair->key.Get<model::ResourceKey>()->name);
      EXPECT_FALSE(pair->revision.empty());
      EXPECT_NE(pair->value.Get<v3::IPPool>(), nullptr);
    }
    EXPECT_EQ(names.size(), list.kvPairs.size()) << "no object twice";
    EXPECT_FALSE(names.contains("pool-0007"));
    EXPECT_EQ(list.kvPairs.front()->key.Get<model::ResourceKey>()->name, "pool-0000");
    EXPECT_EQ(list.kvPairs.back()->key.Get<model::ResourceKey>()->name, PoolName(n - 1));
  }

  const model::ListInterface kList = model::ResourceListOptions{.kind = "IPPool"};
  // Declared before rest_, which uses its transport: members are built in this order and destroyed
  // in reverse.
  ApiServer server_;
  client::RestClient rest_;
  const Context ctx_ = Context::Background();
};

// 1,200 objects come in three pages of at most 500, the later two continuing without a
// revision, and are returned at the first page's revision; an object that does not convert is
// left out, named in a warning that shows none of its content.
TEST_F(PagedListing, ThreePagesAtTheFirstPagesRevision) {
  SeedPools(1200);
  // Read after seeding, so it is the server's current revision, and the first page can be served
  // at exactly this one.
  const std::string revision = std::to_string(server_.ResourceVersion());
  log::LogCapture capture;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto list, List(ctx_, revision, Pages()));
  ExpectAllPools(list, 1200);
  EXPECT_EQ(list.revision, revision);

  const std::vector<RequestRecord> requests = ListRequests();
  // 1200 objects at 500 a page make 500, 500 and 200.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].Query("limit"), "500");
    // A continue token already fixes the version being read, and Kubernetes does not accept
    // resourceVersionMatch together with one, so only the first request may carry the two version
    // parameters.
    EXPECT_EQ(requests[i].Query("resourceVersion").has_value(), i == 0);
    EXPECT_EQ(requests[i].Query("resourceVersionMatch").has_value(), i == 0);
    EXPECT_EQ(requests[i].Query("continue").has_value(), i > 0);
  }
  EXPECT_EQ(requests[0].Query("resourceVersion"), revision);
  EXPECT_EQ(requests[0].Query("resourceVersionMatch"), "NotOlderThan");

  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("List() call completed, convert results"), std::string::npos);
  EXPECT_NE(lines.find("pagedList=true"), std::string::npos) << lines;
  const size_t skipped = lines.find("unable to process resource, skipping");
  ASSERT_NE(skipped, std::string::npos) << lines;
  // Cuts out the one warning line. If it is the last and has no newline, find gives npos and the
  // oversized count makes substr run to the end.
  const std::string line = lines.substr(skipped, lines.find('\n', skipped) - skipped);
  EXPECT_NE(line.find("pool-0007 does not convert"), std::string::npos) << line;
  EXPECT_NE(line.find("Name:pool-0007"), std::string::npos) << line;
  EXPECT_NE(line.find("Kind:IPPool"), std::string::npos) << line;
  // These two look through the whole captured log, not just the warning, as debug lines could show
  // content too.
  EXPECT_EQ(lines.find(kMarker), std::string::npos) << "no object content in the log";
  EXPECT_EQ(lines.find("10.0.7.0/24"), std::string::npos) << "no object content in the log";
}

// A continuation that expires before the third page costs one unpaged request, and the pages
// read before it are dropped: every object comes once.
TEST_F(PagedListing, ExpiredContinuationFallsBackToOneRequest) {
  SeedPools(1200);
  // Expiring the tokens after page 2 makes the third request fail when 1000 objects have already
  // been read. Keeping those next to the full second answer would return them twice.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto list, List(ctx_, "", Pages([this](int page) {
                                                if (page == 2) {
                                                  server_.ExpireContinueTokens();
                                                }
                                              })));
  ExpectAllPools(list, 1200);
  const std::vector<RequestRecord> requests = ListRequests();
  // Two good pages, the refused third and the fallback.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].Query("continue").has_value());
  EXPECT_FALSE(requests[3].Query("limit").has_value()) << "the fallback has no limit";
  EXPECT_FALSE(requests[3].Query("continue").has_value());
  EXPECT_EQ(list.revision, std::to_string(server_.ResourceVersion()));
}

// "Expired" on the first page is returned as it came; a context cancelled between pages ends
// the listing with its error.
TEST_F(PagedListing, FailuresEndTheListing) {
  SeedPools(1200);
  // Has to be set before the listing starts, since it applies to the first page's request.
  server_.FailNext({.verb = "list", .resource = "ippools"}, {.code = 410, .reason = "Expired", .message = "too old"});
  auto expired = List(ctx_, "5", Pages());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(client::IsExpired(expired.error())) << expired.error();
  EXPECT_EQ(errors::As<errors::ErrorDatastoreError>(expired.error()), nullptr) << "returned unmapped";
  EXPECT_EQ(ListRequests().size(), 1u) << "no fallback for a first page";

  // Without this the count below would include the request of the expired listing.
  server_.ClearRequests();
  auto [ctx, cancel] = stdx::context::WithCancel(ctx_);
  // Page one holds 500 of 1200 objects, so there is more to fetch when the hook cancels. A listing
  // that ignored the context would go on to a second request.
  auto cancelled = List(ctx, "", Pages([cancel = cancel](int) { cancel(); }));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), stdx::context::Canceled())) << cancelled.error();
  // The cancellation must be found both as itself and inside a datastore error that names the
  // list, unlike the expired first page, which stays unwrapped.
  const auto* mapped = errors::As<errors::ErrorDatastoreError>(cancelled.error());
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->Identifier().String(), kList.String());
  EXPECT_EQ(ListRequests().size(), 1u) << "no page is asked for after the cancellation";

  server_.ClearRequests();
  server_.FailNext({.verb = "list", .resource = "ippools"}, {.code = 403, .reason = "Forbidden", .message = "no"});
  auto refused = List(ctx_, "", Pages());
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorConnectionUnauthorized>(refused.error()), nullptr) << refused.error();
}

// The list's label selector reaches the server, and one page without a continuation is the
// whole listing.
TEST_F(PagedListing, OnePageWithTheSelector) {
  SeedPools(3);
  // The stored pool is labelled and seeded again under its own name, so one of the three matches
  // the selector.
  Json labelled = *server_.Stored(kPools, "", PoolName(1));
  labelled["metadata"]["labels"] = {{"app", "web"}};
  ASSERT_OK(server_.Seed(kPools, labelled));
  model::ResourceListOptions options{.kind = "IPPool"};
  options.labelSelector = platform::k8s::meta::LabelSelector{.matchLabels = {{"app", "web"}}};
  log::LogCapture capture;
  // Calls PagedList directly because the fixture's List passes kList, which has no selector.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto list, PagedList<v3::IPPoolList>(ctx_, log::WithField("resource", "IPPool"), "", options, ToPairs, Pages()));
  ASSERT_EQ(list.kvPairs.size(), 1u);
  EXPECT_EQ(list.kvPairs[0]->key.Get<model::ResourceKey>()->name, PoolName(1));
  EXPECT_EQ(list.revision, std::to_string(server_.ResourceVersion()));
  ASSERT_EQ(ListRequests().size(), 1u);
  EXPECT_EQ(ListRequests()[0].Query("labelSelector"), "app=web");
  // The flag tells whether a continuation followed the first page; the 1200 pool listing logs
  // true.
  EXPECT_NE(capture.Lines().find("pagedList=false"), std::string::npos) << capture.Lines();
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
