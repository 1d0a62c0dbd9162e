// The test API server as its own program, run as a person runs it: its address on standard
// output, kubectl and the Python client against it through the kubeconfig it writes, SIGTERM.

#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The first line the program printed, once it has printed one (or "" when it ended first).
std::string FirstLine(tests::internal::ServerProcess& process) {
  // Polls the log file every 5 ms for at most 30 s, and stops early once the process has ended.
  // Both ways out give "", which the caller's address pattern then rejects.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && process.Running()) {
    const std::string log = ReadFileOrEmpty(process.LogFile());
    // A line counts once its newline has arrived, so an address caught half written is not
    // returned.
    if (size_t end = log.find('\n'); end != std::string::npos) {
      return log.substr(0, end);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// kubectl with the program's kubeconfig, as a person points it at the server.
class KubectlWith {
 public:
  explicit KubectlWith(std::filesystem::path kubeconfig) : kubeconfig_(std::move(kubeconfig)) {}

  // Each call runs a fresh kubectl process, with stdinText as the input that "-f -" reads. A run
  // that could not be made records a test failure and yields an empty ProcessResult, so the
  // caller's own checks still execute.
  ProcessResult operator()(const std::vector<std::string>& args, std::string stdinText = "") const {
    // A cache directory of its own keeps kubectl from using discovery answers it cached for some
    // other server.
    std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + kubeconfig_.string(),
                                     "--cache-dir=" + (home_ / "cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME leads to the temporary directory and KUBECONFIG is blank, so the settings of the
    // account that runs the test do not take part.
    auto run = RunProcess(argv, {.stdinText = std::move(stdinText),
                                 .env = {"HOME=" + home_.Path().string(), "KUBECONFIG="},
                                 .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(run) << run.error().Message();
    return run ? *run : ProcessResult{};
  }

 private:
  std::filesystem::path kubeconfig_;
  TempDir home_;
};

constexpr std::string_view kDemoNamespace = "apiVersion: v1\nkind: Namespace\nmetadata: {name: demo}\n";

// The label app: web is the one PolicyWithPort selects. Containers merge by name, so applying a
// second version with another image has to change the container named web in place.
std::string PodIn(std::string_view ns, std::string_view name, std::string_view image) {
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + std::string(name) + ", namespace: " + std::string(ns) +
         ", labels: {app: web}}\nspec:\n  containers:\n  - name: web\n    image: " + std::string(image) +
         "\n    ports: [{containerPort: 80}]\n    env: [{name: MODE, value: one}]\n";
}

// A pod with the nested parts people change: security contexts, probes, hooks, volumes, affinity.
std::string DetailedPod(std::string_view user, int port, std::string_view zone) {
  // Each argument lands at a different depth: user in nested objects, port inside a container,
  // which merges by name, and zone inside nodeSelectorTerms, a list without a merge key that a
  // patch replaces whole.
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: detailed, namespace: demo}\nspec:\n"
         "  securityContext: {windowsOptions: {runAsUserName: " + std::string(user) + "}}\n"
         "  containers:\n  - name: web\n    image: nginx\n"
         "    securityContext: {capabilities: {add: [NET_ADMIN]}}\n"
         "    livenessProbe: {httpGet: {path: /, port: " + std::to_string(port) + "}}\n"
         "    lifecycle: {preStop: {exec: {command: [stop]}}}\n"
         "    volumeMounts: [{name: settings, mountPath: /etc/settings}]\n"
         "  volumes: [{name: settings, configMap: {name: settings}}]\n"
         "  affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: "
         "[{matchExpressions: [{key: zone, operator: In, values: [" + std::string(zone) + "]}]}]}}}\n";
}

std::string PolicyWithPort(int port) {
  return "apiVersion: networking.k8s.io/v1\nkind: NetworkPolicy\nmetadata: {name: allow-web, namespace: demo}\n"
         "spec:\n  podSelector: {matchLabels: {app: web}}\n  ingress:\n  - from: [{podSelector: {}}]\n"
         "    ports: [{port: " +
         std::to_string(port) + ", protocol: TCP}]\n";
}

// A newcomer's session: namespaces, pods and a network policy through kubectl and the Python
// client, then SIGTERM: exit 0, the kubeconfig gone, the port free.
TEST(ServeProgram, ServesKubectlAndPythonUntilSigterm) {
  NEROVA_REQUIRE_KUBECTL();
  TempDir dir;
  const std::filesystem::path kubeconfig = dir / "kubeconfig";
  // No --port is given, so the address has to be learned from what the program prints.
  auto started = tests::internal::ServerProcess::Start({NEROVA_K8S_APISERVER_SERVE, "--kubeconfig=" + kubeconfig.string()},
                                                dir / "serve.log");
  ASSERT_TRUE(started) << started.error().Message();
  tests::internal::ServerProcess& process = **started;
  const std::string url = FirstLine(process);
  // The pattern has to match the whole line, so extra text fails here just as an empty line does.
  ASSERT_THAT(url, MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)")) << process.LogTail();
  // Checked right after the address appears: whoever reads the address may use the kubeconfig at
  // once, so it has to be written first.
  ASSERT_TRUE(std::filesystem::exists(kubeconfig));
  const KubectlWith kubectl(kubeconfig);

  // create namespace sends protobuf, which the server refuses; create -f sends JSON.
  auto generated = kubectl({"create", "namespace", "demo"});
  // The refused request must leave nothing behind; otherwise the create from a file below would
  // fail because demo already exists.
  EXPECT_NE(generated.exitCode, 0);
  EXPECT_THAT(generated.err, HasSubstr("the body of the request was in an unknown format"));
  auto ns = kubectl({"create", "-f", "-"}, std::string(kDemoNamespace));
  ASSERT_EQ(ns.exitCode, 0) << ns.err;
  EXPECT_EQ(ns.out, "namespace/demo created\n");
  auto pod = kubectl({"create", "-f", "-"}, PodIn("demo", "web", "nginx"));
  ASSERT_EQ(pod.exitCode, 0) << pod.err;
  EXPECT_EQ(pod.out, "pod/web created\n");
  auto ghost = kubectl({"create", "-f", "-"}, PodIn("ghost", "web", "nginx"));
  EXPECT_NE(ghost.exitCode, 0);
  EXPECT_EQ(ghost.err, "Error from server (NotFound): error when creating \"STDIN\": namespaces \"ghost\" not found\n");

  // get prints a cluster's columns.
  auto pods = kubectl({"get", "pods", "-n", "demo"});
  ASSERT_EQ(pods.exitCode, 0) << pods.err;
  // Nothing runs the pod, so it has no container statuses: 0 ready of the 1 container in its spec,
  // and Pending. The age pattern expects plain seconds, which HumanDuration prints up to 119s.
  EXPECT_THAT(pods.out, MatchesRegex("NAME +READY +STATUS +RESTARTS +AGE\nweb +0/1 +Pending +0 +[0-9]+s\n"));
  auto namespaces = kubectl({"get", "namespaces", "-o", "custom-columns=NAME:.metadata.name", "--no-headers"});
  EXPECT_EQ(namespaces.out, "default\ndemo\nkube-node-lease\nkube-public\nkube-system\n") << namespaces.err;

  // A network policy resolves to networking.k8s.io, not to the custom kind of the same name.
  auto policy = kubectl({"apply", "-f", "-"}, PolicyWithPort(80));
  ASSERT_EQ(policy.exitCode, 0) << policy.err;
  auto got = kubectl({"get", "networkpolicy", "allow-web", "-n", "demo"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  EXPECT_THAT(got.out, MatchesRegex("NAME +POD-SELECTOR +AGE\nallow-web +app=web +[0-9]+s\n"));
  auto explained = kubectl({"explain", "networkpolicy"});
  ASSERT_EQ(explained.exitCode, 0) << explained.err;
  EXPECT_THAT(explained.out, HasSubstr("GROUP:      networking.k8s.io"));
  auto containers = kubectl({"explain", "pod.spec.containers"});
  ASSERT_EQ(containers.exitCode, 0) << containers.err;
  // Explaining a nested field makes kubectl follow the schemas from Pod through its spec to
  // Container, so these have to be described field by field.
  EXPECT_THAT(containers.out, HasSubstr("FIELD: containers <[]Container>"));
  EXPECT_THAT(containers.out, HasSubstr("image\t<string>"));

  // Re-applying built-in kinds computes the strategic merge patch from the served schemas.
  for (const auto& [first, second] :
       {std::pair{PodIn("demo", "applied", "nginx"), PodIn("demo", "applied", "nginx:2")},
        std::pair{DetailedPod("ContainerUser", 80, "a"), DetailedPod("ContainerAdministrator", 81, "b")},
        std::pair{PolicyWithPort(80), PolicyWithPort(8080)}}) {
    // The first apply creates the two pods but finds the policy already there from above, so the
    // exit code is checked and not the wording.
    ASSERT_EQ(kubectl({"apply", "-f", "-"}, first).exitCode, 0);
    auto again = kubectl({"apply", "-f", "-"}, second);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // kubectl says "configured" when its patch changed the object and "unchanged" when there was
    // nothing to do.
    EXPECT_THAT(again.out, HasSubstr(" configured\n"));
    EXPECT_EQ(again.err, "") << "no warning about the OpenAPI schemas";
  }
  auto image = kubectl({"get", "pod", "applied", "-n", "demo", "-o", "jsonpath={.spec.containers[0].image}"});
  EXPECT_EQ(image.out, "nginx:2");
  auto detailed = kubectl({"get", "pod", "detailed", "-n", "demo", "-o",
                           "jsonpath={.spec.securityContext.windowsOptions.runAsUserName} "
                           "{.spec.containers[0].livenessProbe.httpGet.port} "
                           "{.spec.affinity.nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms[0].matchExpressions[0].values[0]}"});
  // All three values come from the second DetailedPod, so the patch reached the nested object, the
  // list item and the replaced list.
  EXPECT_EQ(detailed.out, "ContainerAdministrator 81 b");

  // Deleting the namespace deletes its pods; a watch from before sees each of them go.
  auto listed = kubectl({"get", "--raw", "/api/v1/namespaces/demo/pods"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // This revision predates the deletion, so a watch that starts from it replays the deletions from
  // the server's history although they are already over.
  const std::string before = Json::parse(listed.out)["metadata"]["resourceVersion"];
  auto deleted = kubectl({"delete", "namespace", "demo"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "namespace \"demo\" deleted\n");
  // timeoutSeconds=1 has the server end the watch; without it kubectl would go on streaming until
  // the 60 s limit of KubectlWith.
  auto watched = kubectl(
      {"get", "--raw", "/api/v1/namespaces/demo/pods?watch=1&timeoutSeconds=1&resourceVersion=" + before});
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  std::vector<std::string> events;
  // Takes one event per newline and resumes just past it: in "a\nb\n" the newlines are at 1 and 3,
  // then the search from 4 finds nothing and the loop ends.
  for (size_t start = 0, end; (end = watched.out.find('\n', start)) != std::string::npos; start = end + 1) {
    Json event = Json::parse(watched.out.substr(start, end - start));
    events.push_back(event["type"].get<std::string>() + " " + event["object"]["metadata"]["name"].get<std::string>());
  }
  // web, applied and detailed are the pods created in demo, and each goes exactly once. Name order
  // follows from the collection, which keeps its objects in a map by "namespace/name".
  EXPECT_EQ(events, (std::vector<std::string>{"DELETED applied", "DELETED detailed", "DELETED web"}));
  auto gone = kubectl({"get", "namespace", "demo"});
  EXPECT_EQ(gone.err, "Error from server (NotFound): namespaces \"demo\" not found\n");
  auto kept = kubectl({"delete", "namespace", "default"});
  EXPECT_EQ(kept.err, "Error from server (Forbidden): namespaces \"default\" is forbidden: this namespace may not be "
                      "deleted\n");

  // The Python client's namespace calls agree.
  std::string python = PythonWith({"kubernetes"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the kubernetes module", "python3-kubernetes");
  // Gathers the answers in one object and prints it at the end, so standard output is a single
  // JSON document. status() turns a refusal into [code, reason, kind, name] and a success into
  // [200]. With "-c", sys.argv[1] is the first argument after the script: the kubeconfig.
  const std::string script = R"(
import json, sys
from kubernetes import client, config
from kubernetes.client.rest import ApiException
config.load_kube_config(config_file=sys.argv[1])
core = client.CoreV1Api()
out = {}
def status(call):
    try:
        call()
    except ApiException as e:
        body = json.loads(e.body)
        return [e.status, body["reason"], body.get("details", {}).get("kind", ""), body.get("details", {}).get("name", "")]
    return [200]
out["listed"] = sorted(n.metadata.name for n in core.list_namespace().items)
made = core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name="pyns")))
out["phase"] = [made.status.phase, core.read_namespace("pyns").status.phase]
pod = client.V1Pod(metadata=client.V1ObjectMeta(name="p"),
                   spec=client.V1PodSpec(containers=[client.V1Container(name="c", image="busybox")]))
out["ghost"] = status(lambda: core.create_namespaced_pod("ghost", pod))
core.create_namespaced_pod("pyns", pod)
out["pods"] = [p.metadata.name for p in core.list_namespaced_pod("pyns").items]
core.delete_namespace("pyns")
out["after"] = [status(lambda: core.read_namespace("pyns")), len(core.list_namespaced_pod("pyns").items)]
out["immortal"] = status(lambda: core.delete_namespace("kube-system"))
print(json.dumps(out))
)";
  auto run = RunProcess({python, "-c", script, kubeconfig.string()}, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  Json seen = Json::parse(run->out);
  // demo is absent because kubectl deleted it above, so both clients see the same state.
  EXPECT_EQ(seen["listed"], Json({"default", "kube-node-lease", "kube-public", "kube-system"}));
  EXPECT_EQ(seen["phase"], Json({"Active", "Active"}));
  EXPECT_EQ(seen["ghost"], Json({404, "NotFound", "namespaces", "ghost"}));
  EXPECT_EQ(seen["pods"], Json({"p"}));
  // Reading the deleted namespace fails, yet listing the pods in it succeeds with 0 items.
  EXPECT_EQ(seen["after"], Json({Json({404, "NotFound", "namespaces", "pyns"}), 0}));
  EXPECT_EQ(seen["immortal"], Json({403, "Forbidden", "namespaces", "kube-system"}));

  // The last colon is the one before the port, the first belongs to the scheme. An address ending
  // in ":40123" gives 40123.
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  process.Stop();
  EXPECT_EQ(process.ExitCode(), 0) << process.LogTail();
  // dir still exists at this point, so the file's absence is the program's doing and not the
  // clean-up of the temporary directory.
  EXPECT_FALSE(std::filesystem::exists(kubeconfig)) << "the kubeconfig it wrote is removed";
  httplib::Client after("127.0.0.1", port);
  // The result is false when no HTTP response came at all; even a 404 would count as something
  // serving.
  EXPECT_FALSE(after.Get("/version")) << "nothing serves on its port any more";
}

// A wrong command line or a port it cannot bind ends the program at once with a reason.
TEST(ServeProgram, RefusesWhatItCannotServe) {
  // Holds a bound port for the whole test, so the first case below asks for one that is taken.
  ApiServer holder;
  auto held = holder.StartHttp();
  ASSERT_TRUE(held) << held.error().Message();
  TempDir dir;
  const std::string kubeconfig = "--kubeconfig=" + (dir / "kubeconfig").string();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // Exit code 2 goes with a command line that is wrong in itself, 1 with one that is well formed
  // but cannot be carried out. 70000 is a number, yet above 65535, the highest port. The fourth
  // case fails because the directory "absent" does not exist.
  const std::vector<Case> cases = {
      {{"--port=" + std::to_string(holder.Port()), kubeconfig}, 1,
       "test API server: cannot bind 127.0.0.1:" + std::to_string(holder.Port())},
      {{"--port=http", kubeconfig}, 2, "--port"},
      {{"--port=70000", kubeconfig}, 2, "--port"},
      {{"--kubeconfig=" + (dir / "absent" / "kubeconfig").string()}, 1, "writing the kubeconfig"},
      {{"--what"}, 2, "--what"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {NEROVA_K8S_APISERVER_SERVE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A program that started serving instead would run on, so the time limit bounds the wait.
    auto run = RunProcess(argv, {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, c.exitCode) << run->err;
    EXPECT_THAT(run->err, HasSubstr(c.err));
    // Standard output is where callers look for the address, so a refused start prints nothing
    // there.
    EXPECT_EQ(run->out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "kubeconfig"));
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver
