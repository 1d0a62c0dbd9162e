// cmd/nerova-demo/main.cc: the demo program beside the node, for scripts/run and a newcomer.
//
//   nerova-demo apply FILE...                      resources written through the resource
//                                                  client of the environment's datastore
//   nerova-demo node NAME [--network Nerova]      what start-up gave the node
//   nerova-demo show --pod NS/NAME=ADDRESS... [--expected TABLE] [--rules-only]
//                                                  the pods' endpoints in the simulated host
//                                                  under NEROVA_SIM_ROOT, their ACL rules and
//                                                  the reachability table beside the expected
//
// Exit code 0; 1 on a failure, or when a row of the table differs from the expected one; 2 for
// a wrong command line.

#include "cmd/nerova-demo/demo.h"
#include "lib/apiconfig/load.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace nerova::cmd::nerova_demo {
namespace {

int Fail(const Error& error) {
  std::cerr << "nerova-demo: " << error.Message() << "\n";
  return 1;
}

Result<clientv3::InterfacePtr> ClientOfEnvironment() {
  NEROVA_TRY(const apiconfig::NerovaAPIConfig config, apiconfig::LoadClientConfig(""));
  return clientv3::New(config);
}

int RunNode(const std::string& name, const std::string& network) {
  auto client = ClientOfEnvironment();
  if (!client) return Fail(client.error());
  auto sim = platform::hns::SimulatedHns::OpenFromEnv(platform::os::ProcessEnv());
  if (!sim) return Fail(sim.error());
  if (auto done = PrintNode(Context::Background(), **client, **sim, name, network, std::cout); !done) {
    return Fail(done.error());
  }
  return 0;
}

int RunApply(const std::vector<std::string>& files) {
  auto client = ClientOfEnvironment();
  if (!client) return Fail(client.error());
  for (const std::string& file : files) {
    if (auto done = Apply(Context::Background(), **client, file, std::cout); !done) return Fail(done.error());
  }
  return 0;
}

int RunShow(const std::vector<std::string>& podTexts, const std::string& expectedFile, bool rulesOnly) {
  auto pods = ReadPods(podTexts);
  if (!pods) return Fail(pods.error());
  auto sim = platform::hns::SimulatedHns::OpenFromEnv(platform::os::ProcessEnv());
  if (!sim) return Fail(sim.error());
  auto endpoints = HostEndpoints(**sim, *pods);
  if (!endpoints) return Fail(endpoints.error());
  PrintRules(*endpoints, std::cout);
  if (rulesOnly || expectedFile.empty()) return 0;
  std::ifstream in(expectedFile);
  if (!in) return Fail(Error::New("cannot read " + expectedFile));
  std::stringstream text;
  text << in.rdbuf();
  auto expected = ReadExpected(text.str());
  if (!expected) return Fail(Error::Wrap(expected.error(), expectedFile));
  auto rows = Reachability(*endpoints, std::move(*expected));
  if (!rows) return Fail(rows.error());
  std::cout << "\n";
  if (!PrintTable(*rows, std::cout)) {
    std::cout << "The host's table differs from the expected one.\n";
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  // The datastore client's own progress lines would stand between the demo's; its warnings stay.
  platform::log::SetLevel(platform::log::Level::kWarning);
  CLI::App app{"The demo beside a node: resources in, the simulated host's rules and reachability out."};
  app.require_subcommand(1);
  std::vector<std::string> files;
  CLI::App* apply = app.add_subcommand("apply", "Write the resources of YAML files through the resource client.");
  apply->add_option("FILE", files, "YAML files of NetworkPolicy, GlobalNetworkPolicy or IPAMConfiguration documents")
      ->required();
  std::string nodeName;
  std::string network = "Nerova";
  CLI::App* node = app.add_subcommand("node", "Print the node's addresses, HNS network and block.");
  node->add_option("NAME", nodeName, "the node's name")->required();
  node->add_option("--network", network, "the node's HNS network")->capture_default_str();
  std::vector<std::string> pods;
  std::string expected;
  bool rulesOnly = false;
  CLI::App* show = app.add_subcommand("show", "Print the pods' endpoints, their ACL rules and the reachability table.");
  show->add_option("--pod", pods, "a pod as NAMESPACE/NAME=ADDRESS")->required();
  show->add_option("--expected", expected, "the expected table (FROM TO PORT allow|deny per line)");
  show->add_flag("--rules-only", rulesOnly, "print the endpoints and their rules only");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (apply->parsed()) return RunApply(files);
  if (node->parsed()) return RunNode(nodeName, network);
  return RunShow(pods, expected, rulesOnly);
}

}  // namespace
}  // namespace nerova::cmd::nerova_demo

int main(int argc, char** argv) { return nerova::cmd::nerova_demo::Main(argc, argv); }
