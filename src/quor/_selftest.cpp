// Private modules that exercise the toolkit from the tests: function objects,
// the class builder, the helpers and the lazy loader.
#include "backend_common.h"
#include "num.h"
#include "toolkit/module.h"

namespace quor {
namespace {

// Counts the runs of init_selftest in this process. It is published as init_count after each
// increment, so the first run shows 1 and any later run of the same body shows a higher number.
int selftest_inits = 0;

// Gives the interned parameter name for argument slot i, in probe's order a, b, c, args, d, e, kw.
// Each name is interned on first use and kept for the life of the process. i must be below 7,
// because nothing here checks the bound.
py::handle probe_name(size_t i) {
    static const char *names[] = {"a", "b", "c", "args", "d", "e", "kw"};
    static PyObject *interned[7] = {};
    if (!interned[i]) interned[i] = PyUnicode_InternFromString(names[i]);
    return interned[i];
}

// Counts runs of init_lazy, kept apart from selftest_inits so each module's init_count shows only
// its own runs.
int lazy_inits = 0;

void init_selftest(tk::Module &m) {
    // Incremented before init_count is set, so the value published is the count including this
    // run.
    ++selftest_inits;
    m.import_from("abc", {"ABCMeta"});
    m.import_from("enum", {"Enum"});
    m.set("init_count", py::int_(selftest_inits));

    // Echoes what it was called with, by parameter.
    m.def({"probe", "(a, b=2, /, c: int = 3, *args, d, e='x', **kw) -> dict",
           [](tk::Args &a) -> py::object {
               // Maps each parameter's name to the value in its slot. The slot count must not pass
               // the seven names probe_name knows.
               py::dict out;
               for (size_t i = 0; i < a.size(); ++i) out[probe_name(i)] = a[i];
               return out;
           },
           "探针函数\n\n    返回收到的参数。"});
    // No body is given here; only the signature is declared.
    m.def({"nothing", "()", nullptr});
    m.def({"keywords", "(lb=0, ub=1, vtype=None, name='')", nullptr});
    // All seven slots are returned in signature order: the positional-only ones, c, the *args
    // tuple, the keyword-only ones and the **kw dict.
    m.def({"bind", "(a, b=2, /, c=3, *args, d, e='x', **kw)", [](tk::Args &a) {
               return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
           }});
    m.def({"add", "(x, y)", [](tk::Args &a) { return tk::op::add(a[0], a[1]); }});
    m.def({"le", "(x, y)", [](tk::Args &a) { return tk::op::le(a[0], a[1]); }});
    // Slot 0 holds the *args tuple and slot 1 the **kwargs dict; they are borrowed as those types
    // for call_print.
    m.def({"say", "(*args, **kwargs)", [](tk::Args &a) {
               return tk::call_print(py::reinterpret_borrow<py::tuple>(a[0]), py::reinterpret_borrow<py::dict>(a[1]));
           }});
    // Warns with UserWarning and the message text, then gives None.
    m.def({"warn", "(msg)", [](tk::Args &a) -> py::object {
               tk::warn(py::cast<std::string>(a[0]), PyExc_UserWarning, 1);
               return py::none();
           }});
    // The result comes only from raise_in_context, which gets the exception type, its args as a
    // tuple, and the context object.
    m.def({"raise_in_context", "(exc_type, args, context)", [](tk::Args &a) -> py::object {
               tk::raise_in_context(a[0], py::reinterpret_borrow<py::tuple>(a[1]), a[2]);
           }});
    // Looks the name up in the defining module's globals at call time.
    m.def({"global_value", "(name)", [](tk::Args &a) { return a.global(a[0]); }});

    // ABCMeta comes from the module's own globals, so the import of abc above must run first.
    auto shape = m.cls("Shape", py::make_tuple(), py::dict(py::arg("metaclass") = m.get("ABCMeta")));
    shape.doc("抽象形状。");
    // area is declared abstract with no body, so a subclass has to define it before it can be
    // instantiated.
    shape.abstract({"area", "(self) -> float", nullptr, "面积。"});
    shape.def({"describe", "(self)", [](tk::Args &a) -> py::object {
                   // %U needs the class's __name__ to be a str, and %S uses str() of area(). A
                   // Square of side 3 would describe itself as "Square:9".
                   return tk::steal(PyUnicode_FromFormat("%U:%S", tk::get_attr(tk::get_attr(a[0], QUOR_STR("__class__")),
                                                                                  QUOR_STR("__name__")).ptr(),
                                                          tk::get_attr(a[0], QUOR_STR("area"))().ptr()));
               }});
    // build runs after every member is added; Square below reads Shape back from the module, so
    // this must come first.
    shape.build();

    auto square = m.cls("Square", py::make_tuple(m.get("Shape")));
    square.doc("正方形。");
    square.attr("sides", py::int_(4));
    // The side lives in _side, and the default is 1. The side property and scaled both read the
    // same attribute.
    square.def({"__init__", "(self, side=1)", [](tk::Args &a) -> py::object {
                    tk::set_attr(a[0], QUOR_STR("_side"), a[1]);
                    return py::none();
                }});
    square.def({"area", "(self) -> float", [](tk::Args &a) -> py::object {
                    // The abstract base body runs and gives None.
                    py::object base = tk::super_attr(a.owner(), a[0], QUOR_STR("area"))();
                    // Any result other than None from the abstract base body fails the test with
                    // AssertionError.
                    if (!base.is_none()) tk::raise(PyExc_AssertionError, "abstract body returned a value");
                    py::object side = tk::get_attr(a[0], QUOR_STR("_side"));
                    // The area is side times side through the toolkit's multiply, so side 3 gives
                    // 9 and side 1.5 gives 2.25.
                    return tk::op::mul(side, side);
                }});
    // Returns _side multiplied by k as a plain value, not a new Square.
    square.def({"scaled", "(self, k)", [](tk::Args &a) { return tk::op::mul(tk::get_attr(a[0], QUOR_STR("_side")), a[1]); }});
    square.def({"noop", "(self)", nullptr});
    // Square is looked up in the globals at call time and called with no arguments, so the default
    // side of 1 applies.
    square.staticmethod({"unit", "()", [](tk::Args &a) { return a.global(QUOR_STR("Square"))(); }});
    // Slot 0 is the class the method was called on, so a subclass's of() builds that subclass.
    square.classmethod({"of", "(cls, side)", [](tk::Args &a) { return tk::borrow(a[0].ptr())(a[1]); }});
    // The getter and the setter both work on _side, which is the same attribute __init__ sets.
    square.property({"side", "(self)", [](tk::Args &a) { return tk::get_attr(a[0], QUOR_STR("_side")); }, "边长。"},
                    tk::Def{"side", "(self, value)", [](tk::Args &a) -> py::object {
                                tk::set_attr(a[0], QUOR_STR("_side"), a[1]);
                                return py::none();
                            }});
    square.build();

    auto color = m.cls("Color", py::make_tuple(m.get("Enum")));
    // Two members are set: RED with value 1 and GREEN with value 2. The defaults signature below
    // refers to Color.RED, so Color must be built before it.
    color.attr("RED", py::int_(1)).attr("GREEN", py::int_(2));
    color.build();

    // Defaults are evaluated in the module namespace when the function is made.
    m.def({"defaults", "(v=Color.RED, n=-5, s='a,b', t=(1, (2, 3)), *, k: 'list[int]' = None)",
           [](tk::Args &a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }});

    m.import_from("collections", {"UserDict"});
    m.import_from("typing", {"Generic", "TypeVar"});
    m.set("T", m.get("TypeVar")("T"));
    // The bases are UserDict and Generic[T]. T is bound in the module at the line before this one,
    // and it must be bound there first.
    auto box = m.cls("Box", py::make_tuple(m.get("UserDict"), m.get("Generic")[m.get("T")]));
    box.doc("带类型参数的字典。");
    box.def({"first", "(self)", [](tk::Args &a) -> py::object {
                 // Iterating over the data dict gives its keys, so this returns the first key in
                 // insertion order, or None when data is empty.
                 for (py::handle k : tk::get_attr(a[0], QUOR_STR("data"))) return tk::borrow(k.ptr());
                 return py::none();
             }});
    box.build();

    // The door: a number as read ((d, exact, whole), None for no number) and its arithmetic.
    auto read = [](py::handle o) {
        // A value read_num cannot read as a number becomes a TypeError here. door_read, by
        // contrast, gives None for it.
        backend::Num n;
        if (!backend::read_num(o, n, "door", "the number")) tk::raise(PyExc_TypeError, "door: no number");
        return n;
    };
    m.def({"door_read", "(o)", [read](tk::Args &a) -> py::object {
               backend::Num n;
               // Here a value that is not a number gives None instead of raising.
               if (!backend::read_num(a[0], n, "door", "the number")) return py::none();
               // When n.exact is null, the tuple carries None in its place. The first item is
               // always the double and the last one is the whole flag.
               return py::make_tuple(py::float_(n.d), n.exact ? n.exact : py::none(), py::bool_(n.whole));
           }});
    m.def({"door_arith", "(op, a, b)", [read](tk::Args &a) -> py::object {
               backend::Num x = read(a[1]), y = read(a[2]);
               std::string op = py::cast<std::string>(a[0]);
               // Any op other than "+" or "-" multiplies, so "*", "/" or "" all give the product.
               backend::Num r = op == "+"   ? backend::num_add(x, y, "door")
                                : op == "-" ? backend::num_sub(x, y, "door")
                                            : backend::num_mul(x, y, "door", "the product");
               // The result is returned as an object, paired with whether it is exact.
               return py::make_tuple(backend::num_object(r), py::bool_(r.is_exact()));
           }});
    m.def({"door_cmp", "(o, v)", [read](tk::Args &a) -> py::object {
               // Compares the number read from o with v taken as a double, and returns the int
               // that num_cmp gives.
               return py::int_(backend::num_cmp(read(a[0]), py::cast<double>(a[1])));
           }});
    m.def({"door_equal", "(a, b)", [read](tk::Args &a) -> py::object {
               return py::bool_(backend::num_equal(read(a[0]), read(a[1])));
           }});
    // The argument table: its operations, and a row checked against a signature.
    m.def({"argument_table", "()", [](tk::Args &) -> py::object {
               py::list names;
               // Each name is built from the view's data and its size, so it does not depend on a
               // terminating zero.
               for (std::string_view op : backend::table_operations()) names.append(py::str(op.data(), op.size()));
               return names;
           }});
    m.def({"argument_row", "(operation, row, signature)", [](tk::Args &a) -> py::object {
               std::string op = py::cast<std::string>(a[0]), row = py::cast<std::string>(a[1]),
                           sig = py::cast<std::string>(a[2]);
               // params_of raises ImportError when the row names a kind it has no reader for, or a
               // parameter the signature lacks. A fitting row gives None.
               backend::check_operation_row(op, row, sig.c_str());
               return py::none();
           }});
    m.def({"door_int_or_float", "(o)", [read](tk::Args &a) { return backend::num_int_or_float(read(a[0])); }});
    m.def({"door_coefficient", "(o)", [read](tk::Args &a) -> py::object {
               return py::float_(backend::num_coefficient(read(a[0]), "door", "the coefficient"));
           }});
}

// colorsys is imported before the counter moves, so a failed import leaves lazy_inits unchanged.
void init_lazy(tk::Module &m) {
    m.import_module("colorsys");
    ++lazy_inits;
    m.set("init_count", py::int_(lazy_inits));
}

}  // namespace
// The doc text is given only for the main self-test module.
QUOR_MODULE("quor._selftest", init_selftest, {.doc = "工具包自检。"});
QUOR_MODULE("quor._selftest_lazy", init_lazy, {});
// The package flag is set on _selftest_pkg, under which _selftest_pkg.child is registered.
QUOR_MODULE("quor._selftest_pkg", [](tk::Module &m) { m.set("kind", py::str("package")); }, {.package = true});
QUOR_MODULE("quor._selftest_pkg.child", [](tk::Module &m) { m.set("kind", py::str("child")); }, {});
}  // namespace quor
