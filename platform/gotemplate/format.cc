#include "platform/gotemplate/format_internal.h"

#include "lib/std/gofmt/format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nerova::platform::gotemplate::internal {

namespace gofmt = stdx::gofmt;

// Views that give each dynamic value the Go type the printer should name in %T and in
// bad-verb texts. They refer to a Value that outlives the formatting call.
struct IntView {
  const Value* v;
};
struct AnyListView {
  const Value* v;
};
struct StringListView {
  const Value* v;
};
struct MapView {
  const Value* v;
};
struct ObjectView {
  const Value* v;
};
struct FunctionView {
  const Value* v;
};

std::string GoTypeName(std::type_identity<IntView>) { return "int"; }
std::string GoTypeName(std::type_identity<AnyListView>) { return "[]interface {}"; }
std::string GoTypeName(std::type_identity<StringListView>) { return "[]string"; }
std::string GoTypeName(std::type_identity<MapView>) { return "map[string]interface {}"; }
std::string GoTypeName(std::type_identity<FunctionView>) { return "func"; }

namespace {

constexpr std::nullptr_t kNil = nullptr;

void PrintNested(gofmt::Printer& p, const Value& v);

// Go syntax (%#v) names the composite's type before its braces and separates the
// elements with ", "; the other verbs print "[a b]" and "map[k:v]".
struct Brackets {
  std::string open;
  std::string_view separator;
  std::string_view close;
};

Brackets ListBrackets(const gofmt::Printer& p, std::string_view typeName) {
  if (p.Spec().sharpV) {
    return {std::string(typeName) + "{", ", ", "}"};
  }
  return {"[", " ", "]"};
}

void PrintList(gofmt::Printer& p, const Value& v, std::string_view typeName) {
  const Brackets brackets = ListBrackets(p, typeName);
  p.Write(brackets.open);
  bool first = true;
  for (const Value& item : v.AsList()) {
    if (!first) {
      p.Write(brackets.separator);
    }
    first = false;
    PrintNested(p, item);
  }
  p.Write(brackets.close);
}

}  // namespace

void FormatGo(gofmt::Printer& p, const IntView& view) { p.Int(view.v->AsInt()); }
void FormatGo(gofmt::Printer& p, const AnyListView& view) {
  PrintList(p, *view.v, GoTypeName(std::type_identity<AnyListView>{}));
}
void FormatGo(gofmt::Printer& p, const StringListView& view) {
  PrintList(p, *view.v, GoTypeName(std::type_identity<StringListView>{}));
}

void FormatGo(gofmt::Printer& p, const MapView& view) {
  const bool goSyntax = p.Spec().sharpV;
  p.Write(goSyntax ? GoTypeName(std::type_identity<MapView>{}) + "{" : "map[");
  bool first = true;
  for (const auto& [key, item] : view.v->AsMap()) {
    if (!first) {
      p.Write(goSyntax ? ", " : " ");
    }
    first = false;
    p.Value(key);
    p.Write(":");
    PrintNested(p, item);
  }
  p.Write(goSyntax ? "}" : "]");
}

void FormatGo(gofmt::Printer& p, const ObjectView& view) {
  if (auto text = view.v->AsObject().Text()) {
    p.String(*text);
    return;
  }
  // Go syntax: main.Peer{Name:"x", AS:1}.
  const bool goSyntax = p.Spec().sharpV;
  if (goSyntax) {
    p.Write(view.v->AsObject().TypeName());
  }
  p.Write("{");
  bool first = true;
  for (const auto& [name, item] : view.v->AsObject().Fields()) {
    if (!first) {
      p.Write(goSyntax ? ", " : " ");
    }
    first = false;
    if (p.Spec().plusV || goSyntax) {
      p.Write(name);
      p.Write(":");
    }
    PrintNested(p, item);
  }
  p.Write("}");
}

void FormatGo(gofmt::Printer& p, const FunctionView&) { p.Write("func"); }

namespace {

// Calls fn with the value seen through its typed view.
template <class F>
auto Visit(const Value& v, F&& fn) {
  switch (v.GetKind()) {
    case Kind::kNil:
      return fn(kNil);
    case Kind::kBool:
      return fn(v.AsBool());
    case Kind::kInt:
      return fn(IntView{&v});
    case Kind::kFloat:
      return fn(v.AsFloat());
    case Kind::kString:
      return fn(v.AsString());
    case Kind::kList:
      if (v.IsStringList()) {
        return fn(StringListView{&v});
      }
      return fn(AnyListView{&v});
    case Kind::kMap:
      return fn(MapView{&v});
    case Kind::kObject:
      return fn(ObjectView{&v});
    case Kind::kFunction:
      break;
  }
  return fn(FunctionView{&v});
}

void PrintNested(gofmt::Printer& p, const Value& v) {
  // Go prints a nil element as "<nil>" whatever the verb, and without padding; in Go
  // syntax it is the empty interface's nil.
  if (v.IsNil()) {
    p.Write(p.Spec().sharpV ? "interface {}(nil)" : "<nil>");
    return;
  }
  Visit(v, [&](const auto& view) { p.Value(view); });
}

// Type-erased operands for the printer. Views are kept alive in storage; floats and bools
// are copied there because the Value hands them out by value.
struct Operands {
  explicit Operands(std::span<const Value> args) {
    floats.reserve(args.size());
    views.reserve(args.size());
    erased.reserve(args.size());
    for (const Value& v : args) {
      if (v.GetKind() == Kind::kFloat) {
        floats.push_back(v.AsFloat());
        erased.push_back(gofmt::MakeFormatArg(floats.back()));
        continue;
      }
      if (v.GetKind() == Kind::kInt) {
        views.push_back(IntView{&v});
        erased.push_back(gofmt::MakeFormatArg(views.back()));
        continue;
      }
      Visit(v, [&](const auto& view) {
        using T = std::remove_cvref_t<decltype(view)>;
        if constexpr (std::is_same_v<T, std::string>) {
          erased.push_back(gofmt::MakeFormatArg(view));
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          erased.push_back(gofmt::MakeFormatArg(kNil));
        } else {
          others.push_back(std::make_unique<Holder<T>>(view));
          erased.push_back(gofmt::MakeFormatArg(static_cast<Holder<T>*>(others.back().get())->view));
        }
        return 0;
      });
    }
  }

  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    explicit Holder(T v) : view(v) {}
    T view;
  };

  std::vector<double> floats;
  std::vector<IntView> views;
  std::vector<std::unique_ptr<HolderBase>> others;
  std::vector<gofmt::FormatArg> erased;
};

}  // namespace

std::string Sprint(std::span<const Value> args, bool line) {
  Operands ops(args);
  std::string out;
  // fmt.Sprint puts a space between two operands when neither is a string; Sprintln
  // always does.
  for (size_t i = 0; i < ops.erased.size(); ++i) {
    if (i > 0 && (line || (!ops.erased[i - 1].isString && !ops.erased[i].isString))) {
      out += ' ';
    }
    out += gofmt::VSprintf("%v", std::span<const gofmt::FormatArg>(&ops.erased[i], 1));
  }
  if (line) {
    out += '\n';
  }
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  Operands ops(args);
  return gofmt::VSprintf(format, ops.erased);
}

}  // namespace nerova::platform::gotemplate::internal
