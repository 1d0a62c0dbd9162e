#pragma once
// tests/support/python.h: the Python interpreter that carries Debian's python3-* modules, and
// Python modules generated from a protocol file.
//
//   const std::string python = tests::PythonWith({"google.protobuf", "grpc"});
//   NEROVA_REQUIRE(!python.empty(), "python3 with grpc", "python3-grpcio");
//   tests::TempDir dir;
//   ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", dir.Path()));

#include "lib/std/errors/errors.h"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nerova::tests {

/// The first of /usr/bin/python3 and the python3 on PATH that imports every module named, or
/// an empty text when neither does. A python3 earlier on PATH may lack Debian's modules.
/// The answer is probed once per set of modules and kept for the process.
std::string PythonWith(std::initializer_list<std::string_view> modules);

/// Runs protoc to write the Python modules of proto (a file in protoDir) into outDir, where a
/// Python program finds them with outDir on its path. Fails with protoc's own message when
/// protoc fails.
/// With a grpcPythonPlugin (the path of grpc_python_plugin), also the service stubs
/// (<proto>_pb2_grpc.py).
Result<void> GeneratePythonProto(const std::string& protoc, const std::string& protoDir, const std::string& proto,
                                 const std::filesystem::path& outDir, const std::string& grpcPythonPlugin = "");

}  // namespace nerova::tests
