#pragma once
// tests/support/python.h: the Python interpreter that carries Debian's python3-* modules.
//
//   const std::string python = tests::PythonWith({"google.protobuf", "grpc"});
//   NEROVA_REQUIRE(!python.empty(), "python3 with grpc", "python3-grpcio");

#include <initializer_list>
#include <string>
#include <string_view>

namespace nerova::tests {

/// The first of /usr/bin/python3 and the python3 on PATH that imports every module named, or
/// an empty text when neither does. A python3 earlier on PATH may lack Debian's modules.
/// The answer is probed once per set of modules and kept for the process.
std::string PythonWith(std::initializer_list<std::string_view> modules);

}  // namespace nerova::tests
