// Tests of request building, checks before sending, answers and watch streams, over a
// scripted transport.

#include "platform/k8s/client/rest_client.h"

#include "platform/k8s/client/status_error.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nerova::platform::k8s::client {
namespace {

using namespace std::chrono_literals;

// Answers each request with the next scripted response (200 "{}" when none is left) and
// records it. A streamed answer sends its chunks, then holds the stream open until the
// context ends unless closeAfter is set.
class ScriptedTransport : public Transport {
 public:
  // One scripted answer. RoundTrip returns response whole and ignores the rest; Stream sends
  // response.body as the first chunk, if not empty, and then chunks in order.
  struct Answer {
    HttpResponse response{};
    std::vector<std::string> chunks{};
    // False keeps the stream open after the last chunk, so a test can show that something other
    // than the server ended the watch.
    bool closeAfter = true;
  };

  // Answers are used first in, first out, so a test pushes them in the order of its calls.
  void Push(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy made under the lock, since a watch's reader thread may be recording a request
  // at the same time.
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<HttpResponse> RoundTrip(const Context&, const HttpRequest& request) override {
    Answer answer = Next(request);
    return answer.response;
  }
  // Runs on the watch's reader thread and follows the order the reader relies on: head first, then
  // body chunks, then the result.
  Result<void> Stream(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                      const BodyChunkHandler& onChunk) override {
    Answer answer = Next(request);
    HttpResponse head = answer.response;
    // The body is taken out of the head and delivered through onChunk, so a refused watch has to
    // collect its Status from chunks as it would from a real stream.
    std::string body = std::move(head.body);
    head.body.clear();
    onHead(head);
    // A handler that returns false has asked to stop, which is an orderly end and not a transport
    // failure. This also returns before the closeAfter wait below.
    if (!body.empty() && !onChunk(body)) {
      return Ok();
    }
    for (const std::string& chunk : answer.chunks) {
      if (!onChunk(chunk)) {
        return Ok();
      }
    }
    if (!answer.closeAfter) {
      // Blocks the reader until the watch is stopped or its parent context ends, then reports that
      // as a stream error.
      ctx.Wait();
      return Error::WithCause("stream: " + ctx.Err()->Message(), *ctx.Err());
    }
    return Ok();
  }

 private:
  // Records the request and picks its answer under one lock, so the two stay paired when calls
  // overlap.
  Answer Next(const HttpRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (answers_.empty()) {
      return Answer{.response = {.status = 200, .headers = {}, .body = "{}"}, .chunks = {}};
    }
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<HttpRequest> requests_;
};

// Matches the name exactly, case included, and returns the first value. An absent header and an
// empty one both give "".
std::string HeaderOf(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) {
      return value;
    }
  }
  return "";
}

class RestClientCalls : public ::testing::Test {
 protected:
  // Declared before the clients because their initialisers copy it. GoogleTest builds a fresh
  // fixture for each test, so answers and recorded requests do not leak between tests.
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  // The empty group drops its path segment, giving "/api/v1". This client alone sets a user agent.
  RestClient core_{transport_, {.apiPath = "/api", .group = "", .version = "v1", .userAgent = "nerova-test"}};
  RestClient crd_{transport_, {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"}};
  Context ctx_ = Context::Background();
};

// Paths: group or core prefix, namespace only when given, resource lower-cased, subresource.
TEST_F(RestClientCalls, BuildsPaths) {
  // A pointer, so that one table can cover both the core and the grouped client.
  struct Case {
    const RestClient* client;
    std::string_view ns, resource, name, sub, want;
  };
  // Covers a cluster-wide object, a subresource in a namespace, and collections with and without a
  // namespace. "Pods" and "IPPools" must come out lower-cased while the names stay as given.
  const Case cases[] = {
      {&core_, "", "nodes", "n1", "", "/api/v1/nodes/n1"},
      {&core_, "kube-system", "Pods", "p", "status", "/api/v1/namespaces/kube-system/pods/p/status"},
      {&core_, "", "pods", "", "", "/api/v1/pods"},
      {&crd_, "", "IPPools", "default-ipv4", "", "/apis/crd.nerova.dev/v1/ippools/default-ipv4"},
      {&crd_, "ns1", "NetworkSets", "", "", "/apis/crd.nerova.dev/v1/namespaces/ns1/networksets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto path =
        c.client->ResourcePath({.namespaceName = c.ns, .resource = c.resource, .name = c.name, .subresource = c.sub});
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, c.want);
  }
}

// Bad names and namespaces are refused before anything is sent.
TEST_F(RestClientCalls, RefusesUnsafeNamesWithoutSending) {
  // The two dot segments, a plain slash, an escaped slash and a climb out of the collection.
  for (std::string_view bad : {".", "..", "a/b", "a%2Fb", "../x"}) {
    SCOPED_TRACE(bad);
    auto byName = core_.Get(ctx_, {.namespaceName = "default", .resource = "pods", .name = bad});
    ASSERT_FALSE(byName);
    // The transport would answer 200 to anything sent, so a failure must come from the client; the
    // text shows it was the segment check and not the empty-name one.
    EXPECT_NE(byName.error().Message().find("may not"), std::string::npos) << byName.error();
    // The same values as a namespace, with a valid name, so the namespace check alone can refuse
    // them.
    EXPECT_FALSE(core_.Get(ctx_, {.namespaceName = bad, .resource = "pods", .name = "p"}));
    EXPECT_FALSE(core_.Delete(ctx_, {.namespaceName = bad, .resource = "pods", .name = "p"}));
    EXPECT_FALSE(core_.Update(ctx_, {.namespaceName = "default", .resource = "pods", .name = bad}, "{}"));
    EXPECT_FALSE(core_.List(ctx_, {.namespaceName = bad, .resource = "pods"}));
  }
  // Pins the whole message, including which part of the ref was at fault and the quoted value.
  auto slash = core_.Get(ctx_, {.namespaceName = "default", .resource = "pods", .name = "a/b"});
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().Message(),
            R"(invalid resource name "a/b": may not be '.' or '..' and may not contain '/' or '%')");
  // A missing name would turn these calls into requests on the whole collection, so each of the
  // three must refuse it itself; ResourcePath accepts an empty name.
  for (auto result : {core_.Get(ctx_, {.resource = "nodes"}), core_.Update(ctx_, {.resource = "nodes"}, "{}"),
                      core_.Patch(ctx_, {.resource = "nodes"}, PatchType::kMerge, "{}")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "resource name may not be empty");
  }
  // The calls above share this transport, so an empty record shows that none of them got as far as
  // sending.
  EXPECT_TRUE(transport_->Requests().empty());
}

// Verbs, query parameters, bodies and headers as they go on the wire.
TEST_F(RestClientCalls, SendsVerbsQueriesAndBodies) {
  // Nothing is scripted, so these calls are answered with 200 "{}". Their order fixes the indexes
  // used below, from 0 for this list to 6 for the token request.
  ASSERT_TRUE(crd_.List(ctx_, {.resource = "IPPools"},
                        {.labelSelector = "a=b,!c",
                         .fieldSelector = FieldSelectorTerm("metadata.name", "x,y=z"),
                         .resourceVersion = "42",
                         .resourceVersionMatch = "NotOlderThan",
                         .limit = 500,
                         .continueToken = "tok"}));
  ASSERT_TRUE(crd_.Get(ctx_, {.resource = "IPPools", .name = "p1"}, {.resourceVersion = "7"}));
  ASSERT_TRUE(crd_.Create(ctx_, {.resource = "IPPools"}, R"({"metadata":{"name":"p1"}})"));
  ASSERT_TRUE(crd_.UpdateStatus(ctx_, {.resource = "IPPools", .name = "p1"}, "{}"));
  // Just the preconditions are set; the body expected below shows that unset options are left out
  // of the JSON.
  meta::DeleteOptions options;
  options.preconditions = meta::Preconditions{.uid = "u-1", .resourceVersion = "9"};
  ASSERT_TRUE(crd_.Delete(ctx_, {.resource = "IPPools", .name = "p1"}, options));
  ASSERT_TRUE(core_.Patch(ctx_, {.namespaceName = "ns", .resource = "pods", .name = "web", .subresource = "status"},
                          PatchType::kStrategicMerge, R"({"metadata":{}})"));
  // Name and subresource together are what allow a create to carry a name.
  ASSERT_TRUE(core_.Create(
      ctx_, {.namespaceName = "ns", .resource = "serviceaccounts", .name = "default", .subresource = "token"}, "{}"));

  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].method, "GET");
  // The comparison covers order as well as content. Values are recorded without percent-encoding,
  // and the comma and equals sign of "x,y=z" carry the backslashes added by FieldSelectorTerm.
  EXPECT_EQ(requests[0].query, (QueryList{{"labelSelector", "a=b,!c"},
                                          {"fieldSelector", R"(metadata.name=x\,y\=z)"},
                                          {"resourceVersion", "42"},
                                          {"resourceVersionMatch", "NotOlderThan"},
                                          {"limit", "500"},
                                          {"continue", "tok"}}));
  // No accept value is configured on this client, so the default is sent.
  EXPECT_EQ(HeaderOf(requests[0], "Accept"), "application/json");
  EXPECT_EQ(requests[1].query, (QueryList{{"resourceVersion", "7"}}));
  EXPECT_EQ(requests[2].method, "POST");
  // The path ends at the collection, since the new object's name is in the body alone.
  EXPECT_EQ(requests[2].path, "/apis/crd.nerova.dev/v1/ippools");
  EXPECT_EQ(HeaderOf(requests[2], "Content-Type"), "application/json");
  EXPECT_EQ(requests[3].method, "PUT");
  // UpdateStatus set the subresource; the caller's ref had none.
  EXPECT_EQ(requests[3].path, "/apis/crd.nerova.dev/v1/ippools/p1/status");
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].body, R"({"preconditions":{"uid":"u-1","resourceVersion":"9"}})");
  EXPECT_EQ(requests[5].method, "PATCH");
  EXPECT_EQ(requests[5].path, "/api/v1/namespaces/ns/pods/web/status");
  // The patch type replaces the JSON default that the other bodies are sent with.
  EXPECT_EQ(HeaderOf(requests[5], "Content-Type"), "application/strategic-merge-patch+json");
  EXPECT_EQ(HeaderOf(requests[5], "User-Agent"), "nerova-test");
  EXPECT_EQ(requests[6].path, "/api/v1/namespaces/ns/serviceaccounts/default/token");
}

// A refused request is the StatusError itself, not wrapped, and its body is not in the text.
TEST_F(RestClientCalls, ReturnsStatusErrorsUnwrapped) {
  // 409 lies outside 200 to 299, so Do builds the error from this Status body.
  transport_->Push({.response = {.status = 409,
                                 .headers = {},
                                 .body = R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                                         R"("message":"the object has been modified","reason":"Conflict","code":409})"},
                    .chunks = {}});
  // The request body holds a marker text that must not turn up in the error.
  auto got = crd_.Update(ctx_, {.resource = "ippools", .name = "p1"}, R"({"spec":{"secret":"hunter2"}})");
  ASSERT_FALSE(got);
  // Looks at the outermost error itself, so a wrapper around the StatusError would make the cast
  // fail.
  EXPECT_NE(dynamic_cast<const StatusError*>(&got.error().Info()), nullptr);
  EXPECT_TRUE(IsConflict(got.error()));
  // Full equality rules out a method and path prefix as well as any piece of the request body.
  EXPECT_EQ(got.error().Message(), "the object has been modified");
}

// A watch delivers events split across chunks, turns ERROR events into API errors, passes
// bookmarks, and closes its channel when the server ends the stream.
TEST_F(RestClientCalls, WatchDecodesStream) {
  // "MODIFIED" is cut after "MODI", a blank line follows that event, and the ERROR line gets its
  // newline in a chunk of its own. Decoding each chunk separately would fail on this script.
  transport_->Push(
      {.response = {.status = 200, .headers = {}, .body = {}},
       .chunks = {R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}}})"
                  "\n"
                  R"({"type":"MODI)",
                  R"(FIED","object":{"metadata":{"name":"a"}}})"
                  "\n\n",
                  R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})"
                  "\n"
                  R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)"
                  R"j("message":"too old resource version: 1 (5)","reason":"Expired","code":410}})j",
                  "\n"}});
  auto watch = crd_.Watch(ctx_, {.resource = "IPPools"}, {.resourceVersion = "4", .allowWatchBookmarks = true});
  ASSERT_TRUE(watch) << watch.error();
  std::vector<WatchEvent> events;
  // Ends because closeAfter is true by default: Stream returns, the reader closes the channel, and
  // Recv then gives nothing.
  while (auto event = (*watch)->ResultChan().Recv()) {
    events.push_back(std::move(*event));
  }
  // Four events from five line ends; the blank line gives none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, "ADDED");
  // The object is handed over as its JSON text, not decoded.
  EXPECT_EQ(events[0].object, R"({"metadata":{"name":"a","resourceVersion":"5"}})");
  EXPECT_EQ(events[1].type, "MODIFIED");
  EXPECT_EQ(events[2].type, "BOOKMARK");
  EXPECT_EQ(events[3].type, "ERROR");
  // The Status inside the ERROR event becomes an API error that the usual predicates understand,
  // here by reason and by code.
  ASSERT_TRUE(events[3].error.has_value());
  EXPECT_TRUE(IsExpired(*events[3].error));
  EXPECT_EQ(CodeOf(*events[3].error), 410);

  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The shared list parameters come first and the watch ones after. timeoutSeconds is 0 and
  // therefore absent.
  EXPECT_EQ(requests[0].query, (QueryList{{"resourceVersion", "4"}, {"watch", "1"}, {"allowWatchBookmarks", "true"}}));
}

// A line that is not an event ends the watch after one ERROR event carrying the decode error.
TEST_F(RestClientCalls, WatchEndsOnUndecodableLine) {
  // The stream is held open, so the channel can close just because the decoder gave up on "not
  // json". The valid event after that line must not be delivered.
  transport_->Push({.response = {.status = 200, .headers = {}, .body = {}},
                    .chunks = {"{\"type\":\"ADDED\",\"object\":{}}\nnot json\n{\"type\":\"ADDED\",\"object\":{}}\n"},
                    .closeAfter = false});
  auto watch = core_.Watch(ctx_, {.resource = "nodes"});
  ASSERT_TRUE(watch) << watch.error();
  auto events = (*watch)->ResultChan();
  EXPECT_EQ(events.Recv()->type, "ADDED");
  auto bad = events.Recv();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->type, "ERROR");
  ASSERT_TRUE(bad->error.has_value());
  // A decode error carries no API status, which sets it apart from an ERROR event sent by the
  // server.
  EXPECT_EQ(StatusOf(*bad->error), nullptr);
  EXPECT_FALSE(events.Recv().has_value()) << "closed after the bad line";
}

// A refused watch is the call's error; nothing reaches a channel.
TEST_F(RestClientCalls, WatchRefused) {
  // This body reaches the client through the chunk handler, so the test also covers collecting a
  // refusal before the start is decided.
  transport_->Push({.response = {.status = 410,
                                 .headers = {},
                                 .body = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"gone",)"
                                         R"("reason":"Expired","code":410})"},
                    .chunks = {}});
  auto watch = core_.Watch(ctx_, {.resource = "nodes"}, {.resourceVersion = "1"});
  ASSERT_FALSE(watch);
  // Reason and code survive the hand-over from the reader thread to the caller.
  EXPECT_TRUE(IsExpired(watch.error()));
}

// Stop is idempotent and safe from several threads; it closes an idle stream's channel, as
// does the end of the context the watch was opened with.
TEST_F(RestClientCalls, WatchStopAndContext) {
  // With an empty body and no chunks the reader sits waiting on its context, so nothing but a stop
  // can close the channel.
  transport_->Push({.response = {.status = 200, .headers = {}, .body = {}}, .chunks = {}, .closeAfter = false});
  auto watch = core_.Watch(ctx_, {.resource = "nodes"});
  ASSERT_TRUE(watch) << watch.error();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    // Four threads may call Stop at the same moment on the same watch.
    stoppers.emplace_back([&] { (*watch)->Stop(); });
  }
  for (auto& t : stoppers) {
    t.join();
  }
  // Recv would block on an open channel, so returning empty shows that the reader ended and closed
  // it.
  EXPECT_FALSE((*watch)->ResultChan().Recv().has_value());
  (*watch)->Stop();

  transport_->Push({.response = {.status = 200, .headers = {}, .body = {}}, .chunks = {}, .closeAfter = false});
  // This time the caller's context is cancelled and Stop is not called; the watch's own context is
  // a child of it and ends with it.
  auto [ctx, cancel] = stdx::context::WithCancel(ctx_);
  auto second = core_.Watch(ctx, {.resource = "nodes"});
  ASSERT_TRUE(second) << second.error();
  cancel();
  EXPECT_FALSE((*second)->ResultChan().Recv().has_value());
}

// The decoder gives the same events however the stream is cut, and a line longer than its
// bound ends the stream with one decode error, whether or not the line ever ends.
TEST(WatchDecoder, PartialLinesAndLineBound) {
  // The first line ends in "\r\n", a blank line follows, and the last event has no newline, so
  // Finish has to produce it.
  const std::string stream =
      "{\"type\":\"ADDED\",\"object\":{\"a\":1}}\r\n\n{\"type\":\"DELETED\",\"object\":{}}\n"
      "{\"type\":\"BOOKMARK\",\"object\":{}}";
  // Piece size 1 splits at every byte, even between "\r" and "\n"; 3 and 7 cut inside lines at
  // shifting places, and the last size feeds the stream whole.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    internal::WatchDecoder decoder;
    std::vector<std::string> types;
    auto emit = [&](WatchEvent&& event) {
      types.push_back(event.type);
      return true;
    };
    for (size_t at = 0; at < stream.size(); at += piece) {
      // substr shortens the final piece when the stream's length is not a multiple of piece.
      ASSERT_TRUE(decoder.Feed(std::string_view(stream).substr(at, piece), emit));
    }
    // The unterminated BOOKMARK line is still pending here and comes out of Finish, not Feed.
    auto last = decoder.Finish();
    ASSERT_TRUE(last.has_value());
    types.push_back(last->type);
    EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "DELETED", "BOOKMARK"}));
  }

  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  // The line is 136 bytes: 33 before the padding, 100 of padding and 3 to close it. That is over
  // twice the 64-byte bound used below.
  const std::string longLine = "{\"type\":\"ADDED\",\"object\":{\"pad\":\"" + std::string(100, 'x') + "\"}}";
  const Case cases[] = {
      {"never ends", {longLine.substr(0, 40), longLine.substr(40), std::string(1000, 'y')}},
      {"ends in the same chunk", {longLine + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A small bound in place of the default. In the first case 40 bytes are still within it, and
    // the next 96 bring the line to 136 and past it.
    internal::WatchDecoder decoder(64);
    std::vector<WatchEvent> events;
    bool going = true;
    for (const std::string& chunk : c.chunks) {
      going = decoder.Feed(chunk, [&](WatchEvent&& event) {
        events.push_back(std::move(event));
        return true;
      });
      // Stops at the first false, as the transport does, so a decoder is not fed again after it
      // has given up.
      if (!going) {
        break;
      }
    }
    EXPECT_FALSE(going);
    // Exactly one event: the overlong line is neither delivered as ADDED nor reported twice.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ERROR");
    ASSERT_TRUE(events[0].error.has_value());
    EXPECT_NE(events[0].error->Message().find("longer than 64 bytes"), std::string::npos) << *events[0].error;
    // After the error nothing is left pending, so Finish must not turn the rest of the line into
    // another event.
    EXPECT_FALSE(decoder.Finish().has_value());
  }
}

// Destroying a watch whose queue is full and whose stream is still open stops its reader and
// returns; an idle watch delivers nothing and closes on Stop.
TEST_F(RestClientCalls, WatchDestroyedWithFullQueueAndIdleWatch) {
  std::string lines;
  // Fifty more events than the queue holds, all in one chunk, so the reader gets stuck in a send
  // partway through it.
  for (size_t i = 0; i < kWatchQueueCapacity + 50; ++i) {
    lines += "{\"type\":\"ADDED\",\"object\":{}}\n";
  }
  transport_->Push({.response = {.status = 200, .headers = {}, .body = {}}, .chunks = {lines}, .closeAfter = false});
  auto watch = core_.Watch(ctx_, {.resource = "nodes"});
  ASSERT_TRUE(watch) << watch.error();
  // Held separately from the watch, because the channel is read after the watch has been
  // destroyed.
  auto events = (*watch)->ResultChan();
  ASSERT_TRUE(events.Recv().has_value());
  watch->reset();  // joins the reader, which is blocked on the full queue
  size_t queued = 0;
  while (events.Recv()) {
    ++queued;
  }
  // An upper bound and not an exact count, since how far the reader had got when it was stopped
  // depends on timing.
  EXPECT_LE(queued, kWatchQueueCapacity);

  WatchPtr idle = IdleWatch();
  auto idleEvents = idle->ResultChan();
  // An idle channel never yields, so the receive needs a deadline. Ending with kCanceled shows
  // that the channel was still open; a closed one would have answered before the 20 ms ran out.
  auto [soon, cancel] = stdx::context::WithTimeout(ctx_, 20ms);
  EXPECT_EQ(idleEvents.RecvWithStatus(soon).status, stdx::chans::Status::kCanceled) << "open and empty";
  // The first Stop comes from another thread and the second from this one, so both cross-thread
  // use and repetition are covered without a reader behind the watch.
  std::thread stopper([&] { idle->Stop(); });
  stopper.join();
  idle->Stop();
  EXPECT_FALSE(idleEvents.Recv().has_value());
}

}  // namespace
}  // namespace nerova::platform::k8s::client
