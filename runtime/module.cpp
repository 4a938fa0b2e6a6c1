// Class and module building: the declarations prepared once per process,
// the block class made by type(), and the module namespace in its fixed
// order.
#define SK_RUNTIME_IMPORTS_NUMPY   // the runtime's NumPy C API table lives in this file
#include "runtime/internal.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sk {
namespace rt {

// --- preparing the declarations

const Module* g_spec;
// Also the mark that preparation is done: prepare() sets it only once every entry has compiled.
// Entry i belongs to g_spec->functions[i], and entry addresses go to new_function, so the vector
// gets its full size up front and is not resized.
std::vector<Compiled>* g_functions;   // one per declared function
// Kept index for index with block.methods, so that build_class can pair the two; an alias keeps
// its place for that reason.
std::vector<Compiled>* g_methods;     // one per declared method (aliases included, unused)

// The result is false in every case, so a caller can set the exception and fail in one return
// statement.
bool spec_error(const char* what, const char* name) {
    PyErr_Format(PyExc_SystemError, "block declaration of %s: %s", name, what);
    return false;
}

// The 'r' format gives the shortest text that reads back as the same double, and the flag keeps
// whole numbers recognisable as floats: 1 becomes "1.0".
std::string format_default(const Param& p) {
    if (p.fallback == Param::IsNone) return "None";
    char* text = PyOS_double_to_string(p.value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return "?";
    std::string s(text);
    PyMem_Free(text);
    return s;
}

// Fills the names, the count of required parameters and the signature text. Parameters self, u and
// x, with x defaulting to None, give "(self, u, x=None)" and nrequired 2. The name pointer is
// kept, not copied, so the declaration must outlive the entry.
bool compile_signature(Compiled& c, const char* name, std::vector<Param> params) {
    if (params.size() > static_cast<size_t>(kMaxParams)) return spec_error("too many parameters", name);
    c.name = name;
    c.params = std::move(params);
    if (!(c.pyfunc_name = PyUnicode_InternFromString(name))) return false;
    std::string text = "(";
    bool optional = false;
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (!(c.pyname[i] = PyUnicode_InternFromString(p.name))) return false;
        if (p.fallback == Param::Required) {
            // With this order enforced, the required parameters are exactly the first nrequired
            // ones.
            if (optional) return spec_error("a required parameter follows a default", name);
            ++c.nrequired;
        } else {
            optional = true;
        }
        if (i) text += ", ";
        text += p.name;
        if (p.fallback != Param::Required) text += "=" + format_default(p);
    }
    text += ")";
    return (c.text_signature = PyUnicode_FromString(text.c_str())) != nullptr;
}

bool compile_function(Compiled& c, const Function& fn) {
    c.function = &fn;
    c.run = run_function;
    Py_ssize_t scratch = 0;
    for (const Coerce& in : fn.inputs) {
        if (in.param < 0 || in.param >= static_cast<int>(fn.params.size()))
            return spec_error("an input names no parameter", fn.name);
        // Only inputs marked as private copies use scratch space; a private input of 21 beside a
        // shared one of 22 adds 21.
        if (in.private_copy) scratch += in.length;
    }
    if (scratch > kMaxScratch) return spec_error("private copies exceed the scratch space", fn.name);
    if (!fn.body && !fn.kernel) return spec_error("neither a kernel nor a body", fn.name);
    return compile_signature(c, fn.name, fn.params);
}

bool compile_method(Compiled& c, const Method& m) {
    c.method = &m;
    std::vector<Param> params{arg("self")};
    switch (m.kind) {
        case Method::Alias:
            // An alias needs no more than its name, since build_class binds the target's function
            // object a second time instead of using this entry.
            c.name = m.name;
            return true;
        case Method::Constructor:
            // The constructor takes one required parameter per stored value, in declaration order
            // after self.
            for (const Stored& s : m.stored) params.push_back(arg(s.name));
            c.run = run_constructor;
            break;
        case Method::Initialize:
            params.insert(params.end(), m.params.begin(), m.params.end());
            c.run = run_initialize;
            break;
        case Method::Forward:
            params.insert(params.end(), m.params.begin(), m.params.end());
            c.run = run_forward;
            break;
    }
    if (!compile_signature(c, m.name, std::move(params))) return false;
    if (m.kind != Method::Forward) return true;
    if (!(c.target = PyUnicode_InternFromString(m.target))) return false;
    if (m.call.size() > static_cast<size_t>(kMaxParams)) return spec_error("too many call arguments", m.name);
    c.ncall = static_cast<int>(m.call.size());
    for (int k = 0; k < c.ncall; ++k) {
        // Each argument of the target comes either from a parameter of this method (its index) or,
        // at -1, from the attribute named in call_attr. With parameters self, u, x and the call x,
        // u, PAR1 this gives 2, 1, -1. The search starts at 1, so self is never matched.
        c.call_param[k] = -1;
        for (size_t i = 1; i < c.params.size(); ++i)
            if (std::strcmp(c.params[i].name, m.call[k]) == 0) c.call_param[k] = static_cast<int>(i);
        if (c.call_param[k] < 0 && !(c.call_attr[k] = PyUnicode_InternFromString(m.call[k]))) return false;
        if (c.call_param[k] < 0) ++c.nattrs;
    }
    // nattrs is thus the largest number of attributes one call may read: three names without a
    // parameter plus one None default make 4.
    for (size_t i = 1; i < c.params.size(); ++i)
        if (c.params[i].fallback == Param::IsNone) ++c.nattrs;   // read when given None
    return true;
}

// Needs g_spec from module_def. The tables are built in locals and published last, so a failure
// leaves g_functions null and a later call starts over.
bool prepare() {
    if (g_functions) return true;
    auto* functions = new std::vector<Compiled>(g_spec->functions.size());
    auto* methods = new std::vector<Compiled>(g_spec->block.methods.size());
    for (size_t i = 0; i < functions->size(); ++i)
        if (!compile_function((*functions)[i], g_spec->functions[i])) return false;
    for (size_t i = 0; i < methods->size(); ++i)
        if (!compile_method((*methods)[i], g_spec->block.methods[i])) return false;
    g_functions = functions;
    g_methods = methods;
    return true;
}

// --- the module

std::string class_doc(const Class& block) {
    std::string doc = block.title;
    for (const Method& m : block.methods) {
        if (m.kind != Method::Constructor || m.stored.empty()) continue;
        doc += "\n\n    Parameters:\n      ";
        for (size_t i = 0; i < m.stored.size(); ++i) {
            if (i) doc += ", ";
            doc += m.stored[i].name;
        }
        doc += "\n    ";
    }
    return doc;
}

// Returns a new reference, or null with the exception set. Everything released at the end is
// declared before the first goto, because C++ forbids jumping over an initialisation.
PyObject* build_class(PyObject* modname, PyObject* globals) {
    const Class& block = g_spec->block;
    PyObject* name = PyUnicode_FromString(block.name);
    PyObject* ns = PyDict_New();
    PyObject* doc = PyUnicode_FromString(class_doc(block).c_str());
    PyObject* bases = PyTuple_New(0);
    PyObject* cls = nullptr;
    if (!name || !ns || !doc || !bases) goto done;
    if (PyDict_SetItemString(ns, "__module__", modname) < 0 || PyDict_SetItemString(ns, "__qualname__", name) < 0 ||
        PyDict_SetItemString(ns, "__doc__", doc) < 0)
        goto done;
    for (size_t i = 0; i < block.methods.size(); ++i) {
        const Method& m = block.methods[i];
        if (m.kind == Method::Alias) {
            // The lookup sees only methods already added, so an alias must be declared after its
            // target. The reference is borrowed, and both names end up on one function object.
            PyObject* target = PyDict_GetItemString(ns, m.target);
            if (!target) {
                spec_error("an alias of an undeclared method", m.name);
                goto done;
            }
            if (PyDict_SetItemString(ns, m.name, target) < 0) goto done;
            continue;
        }
        PyObject* qualname = PyUnicode_FromFormat("%s.%s", block.name, m.name);
        if (!qualname) goto done;
        PyObject* fn = new_function(&(*g_methods)[i], qualname, modname, globals);
        Py_DECREF(qualname);
        if (!fn) goto done;
        // The dictionary takes its own reference, so ours is dropped whether or not the insertion
        // worked.
        const int rc = PyDict_SetItemString(ns, m.name, fn);
        Py_DECREF(fn);
        if (rc < 0) goto done;
    }
    // Calling type() with empty bases gives a plain subclass of object.
    cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name, bases, ns, nullptr);
done:
    Py_XDECREF(name);
    Py_XDECREF(ns);
    Py_XDECREF(doc);
    Py_XDECREF(bases);
    return cls;
}

// Consumes the reference to value on success and failure alike. A null value returns -1 with the
// exception of the call that produced it, so creating calls can be nested in the argument.
int add_steal(PyObject* module, const char* name, PyObject* value) {
    if (!value) return -1;
    const int rc = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return rc;
}

// Builds the namespace in its fixed order: np, the functions, the class,
// Block, __all__, __test__. Any failure fails the import.
int exec_block(PyObject* module) {
    // The names must exist first: capture_numpy looks up NumPy's functions by them.
    if (!intern_all() || !ready_function_type()) return -1;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) return -1;
    if (PyArray_ImportNumPyAPI() < 0 || !capture_numpy(numpy)) {
        Py_DECREF(numpy);
        return -1;
    }
    // add_steal takes over the numpy reference, so no later exit releases it; numpy_dict stays
    // valid through the reference that capture_numpy keeps.
    if (add_steal(module, "np", numpy) < 0 || !prepare()) return -1;
    // From here on, rebinding np in this module or changing NumPy's namespace moves the epoch and
    // voids earlier checks.
    if (!watch_namespace(numpy_dict) || !watch_namespace(PyModule_GetDict(module))) return -1;

    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) return -1;
    PyObject* globals = PyModule_GetDict(module);
    PyObject* all = PyList_New(0);
    PyObject* cls = nullptr;
    int rc = -1;
    if (!all) goto done;
    for (size_t i = 0; i < g_functions->size(); ++i) {
        const Compiled& c = (*g_functions)[i];
        if (add_steal(module, c.name, new_function(&c, c.pyfunc_name, modname, globals)) < 0 ||
            PyList_Append(all, c.pyfunc_name) < 0)
            goto done;
    }
    if (!(cls = build_class(modname, globals))) goto done;
    // Both names refer to the same class object. These calls do not steal, so cls is still
    // released below.
    if (PyModule_AddObjectRef(module, g_spec->block.name, cls) < 0 || PyModule_AddObjectRef(module, "Block", cls) < 0)
        goto done;
    {
        // The inner scope lets the gotos above jump past these two initialisations.
        PyObject* cls_name = PyUnicode_FromString(g_spec->block.name);
        PyObject* block_name = PyUnicode_FromString("Block");
        const bool ok = cls_name && block_name && PyList_Append(all, cls_name) == 0 && PyList_Append(all, block_name) == 0;
        Py_XDECREF(cls_name);
        Py_XDECREF(block_name);
        if (!ok) goto done;
    }
    if (PyModule_AddObjectRef(module, "__all__", all) < 0 || add_steal(module, "__test__", PyDict_New()) < 0) goto done;
    rc = 0;
done:
    Py_XDECREF(cls);
    Py_XDECREF(all);
    Py_DECREF(modname);
    return rc;
}

// The exec slot runs after the module object exists. Subinterpreters are refused, as the prepared
// tables and captured objects are process-wide globals.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_block)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace rt

using namespace rt;

// Keeps the address of spec, which must therefore live as long as the process. It has to run
// before exec_block, which reads g_spec.
PyModuleDef* module_def(const Module& spec) {
    g_spec = &spec;
    g_def.m_name = spec.name;
    return &g_def;
}

}  // namespace sk
