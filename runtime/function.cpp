// The function object: a declared function or method as a Python callable
// (vectorcall, descriptor, pickling by reference, weak references), and the
// bodies that run a call: coerce, allocate and run the kernel; store an
// instance's parameters; forward a method to its module function.
#include "runtime/internal.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sk {
namespace rt {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* value[kMaxParams];
    double number[kMaxParams];
    if (!bind(*f->compiled, args, PyVectorcall_NARGS(nargsf), kwnames, value, number)) return nullptr;
    return f->compiled->run(f, value, number);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs) {
        PyObject* key;
        PyObject* item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             reinterpret_cast<FunctionObject*>(self)->compiled->name);
                return nullptr;
            }
        }
    }
    return PyVectorcall_Call(self, args, kwargs);
}

// --- the bodies

PyObject* run_function(FunctionObject* self, PyObject** value, double* number) {
    const Function& fn = *self->compiled->function;
    NumpyGuard guard;
    Call call{self->globals, value, number, &guard};
    if (fn.body) return fn.body(call);

    Args args;
    std::memcpy(args.number, number, sizeof(double) * self->compiled->params.size());
    PyObject* held[2 * kMaxParams];
    int nheld = 0;
    PyObject* input[kMaxParams];
    double scratch[kMaxScratch];
    Py_ssize_t used = 0;
    PyObject* result = nullptr;
    const std::size_t ninputs = fn.inputs.size();

    // The conversions and the allocation first: each can run Python code
    // (a conversion method, a stand-in np), which can change any array
    // already held.
    if (fn.allocate_first && !(result = result_array(call, fn.result_length))) return nullptr;
    for (std::size_t k = 0; k < ninputs; ++k) {
        const Coerce& in = fn.inputs[k];
        if (!(input[k] = input_array(call, value[in.param], in.length, in.name))) goto fail;
        held[nheld++] = input[k];
    }
    if (!result && !(result = result_array(call, fn.result_length))) goto fail;

    // No Python code runs from here on: check again what it may have
    // changed, then take the data.
    if (python_ran(call)) {
        for (std::size_t k = 0; k < ninputs; ++k)
            if (!still_vector(input[k], fn.inputs[k].length, fn.inputs[k].name, Use::Copied)) goto fail;
        if (!still_vector(result, fn.result_length, "the array np.empty returned", Use::Written)) goto fail;
    }
    for (std::size_t k = 0; k < ninputs; ++k) {
        const Coerce& in = fn.inputs[k];
        PyObject* arr = input[k];
        if (!PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(arr)) && !in.private_copy) {
            // The kernel reads doubles: give it an aligned copy of the data
            // (a plain array, whose making runs no Python code).
            npy_intp dims[1] = {in.length};
            PyObject* aligned = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
            if (!aligned) goto fail;
            held[nheld++] = aligned;
            copy_doubles(arr, array_data(aligned), in.length);
            arr = aligned;
        }
        if (in.private_copy) {
            double* copy = scratch + used;
            copy_doubles(arr, copy, in.length);
            used += in.length;
            args.scratch[in.param] = copy;
            args.array[in.param] = copy;
        } else {
            args.array[in.param] = array_data(arr);
        }
    }
    if (fn.check) {
        char message[256];
        if (!fn.check(args, message, sizeof message)) {
            PyErr_SetString(PyExc_ValueError, message);
            goto fail;
        }
    }
    fn.kernel(array_data(result), args);
    for (int i = 0; i < nheld; ++i) Py_DECREF(held[i]);
    return result;

fail:
    for (int i = 0; i < nheld; ++i) Py_DECREF(held[i]);
    Py_XDECREF(result);
    return nullptr;
}

// self.x = init(value)
bool store_initial_state(FunctionObject* f, PyObject* self, PyObject* value) {
    PyObject* init = lookup_name(f->globals, s_init);
    if (!init) return false;
    PyObject* state = PyObject_CallOneArg(init, value);
    Py_DECREF(init);
    if (!state) return false;
    const int rc = PyObject_SetAttr(self, s_x, state);
    Py_DECREF(state);
    return rc == 0;
}

PyObject* run_constructor(FunctionObject* f, PyObject** value, double*) {
    const Compiled& c = *f->compiled;
    const std::vector<Stored>& stored = c.method->stored;
    PyObject* self = value[0];
    NumpyGuard guard;
    Call call{f->globals, value, nullptr, &guard};
    // Parameters first, in declaration order; the state last, since init()
    // is a call that the stored parameters do not depend on.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < stored.size(); ++i) {
            const Stored& s = stored[i];
            if ((s.kind == Stored::State) != (pass == 1)) continue;
            PyObject* v = value[i + 1];
            if (s.kind == Stored::State) {
                if (!store_initial_state(f, self, v)) return nullptr;
                continue;
            }
            PyObject* attr = s.kind == Stored::Array ? as_f64_1d(call, v, s.length, s.name)
                                                     : first_as_float(f->globals, v);
            if (!attr) return nullptr;
            code_ran(call);   // setting an attribute may run Python code
            const int rc = PyObject_SetAttr(self, c.pyname[i + 1], attr);
            Py_DECREF(attr);
            if (rc < 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* run_initialize(FunctionObject* f, PyObject** value, double*) {
    PyObject* self = value[0];
    if (value[1] != Py_None && !store_initial_state(f, self, value[1])) return nullptr;
    PyObject* state = PyObject_GetAttr(self, s_x);
    if (!state) return nullptr;
    PyObject* copy = PyObject_CallMethodNoArgs(state, s_copy);
    Py_DECREF(state);
    return copy;
}

// Reads the instance attributes a forwarding method passes on. For an
// instance of a class that neither customises attribute access nor defines
// the name itself, `self.name` is the entry of the instance dictionary: read
// it there directly, which costs a method call a third of what the generic
// lookup costs. Anything else goes through the generic lookup.
//
// Whether the class defines one of the names is a lookup in the class and
// its bases for each name; the answer holds until the class or a base
// changes, which gives the class a new version tag. So a method remembers
// the last class (and its tag) that defined none of its names.

class InstanceReader {
public:
    InstanceReader(PyObject* self, CleanClass& clean) : self_(self), clean_(clean) {
#if PY_VERSION_HEX < 0x030E0000
        PyTypeObject* type = Py_TYPE(self);
        // The class's tag before any read: a read can run Python code (a
        // colliding key's comparison) that changes the class.
        tag_ = type->tp_version_tag;
        generic_ = type->tp_getattro == PyObject_GenericGetAttr;
        known_clean_ = generic_ && clean.type == type && tag_ != 0 && clean.tag == tag_;
#endif
    }
    ~InstanceReader() { Py_XDECREF(dict_); }
    InstanceReader(const InstanceReader&) = delete;
    InstanceReader& operator=(const InstanceReader&) = delete;

    // Called after the reads: if `names` names were looked up in the class,
    // all that the method can read, and none was there, remember that.
    void done(int names) {
#if PY_VERSION_HEX < 0x030E0000
        PyTypeObject* type = Py_TYPE(self_);
        // Recorded with the tag read before the reads: a class changed
        // meanwhile has another tag, so the record does not cover it.
        if (dict_ && !known_clean_ && all_clean_ && checked_ == names && tag_ != 0) {
            clean_.type = type;
            clean_.tag = tag_;
        }
#endif
    }

    PyObject* get(PyObject* name) {
#if PY_VERSION_HEX < 0x030E0000
        // The instance dictionary, fetched at the first read (a method that
        // reads no attribute never needs it).
        if (generic_ && !dict_ && !(dict_ = PyObject_GenericGetDict(self_, nullptr))) {
            PyErr_Clear();
            generic_ = false;
        }
        if (dict_ && (known_clean_ || (!_PyType_Lookup(Py_TYPE(self_), name) && ++checked_))) {
            PyObject* value = PyDict_GetItemWithError(dict_, name);
            if (value) return Py_NewRef(value);
            if (PyErr_Occurred()) return nullptr;
        } else {
            all_clean_ = false;
        }
#endif
        return PyObject_GetAttr(self_, name);   // also the AttributeError
    }

private:
    PyObject* self_;
    CleanClass& clean_;
    PyObject* dict_ = nullptr;
    bool generic_ = false;
    bool known_clean_ = false;
    bool all_clean_ = true;
    int checked_ = 0;
    unsigned int tag_ = 0;
};

PyObject* run_forward(FunctionObject* f, PyObject** value, double*) {
    const Compiled& c = *f->compiled;
    PyObject* self = value[0];
    PyObject* owned[2 * kMaxParams];
    int nowned = 0;
    PyObject* argv[kMaxParams];
    PyObject* target = nullptr;
    PyObject* result = nullptr;
    const int nparams = static_cast<int>(c.params.size());
    InstanceReader attrs(self, c.clean_class);

    // A None default stands for the instance attribute of that name.
    for (int i = 1; i < nparams; ++i) {
        if (c.params[i].fallback == Param::IsNone && value[i] == Py_None) {
            PyObject* attr = attrs.get(c.pyname[i]);
            if (!attr) goto done;
            owned[nowned++] = value[i] = attr;
        }
    }
    if (!(target = lookup_name(f->globals, c.target))) goto done;
    for (int k = 0; k < c.ncall; ++k) {
        if (c.call_param[k] >= 0) {
            argv[k] = value[c.call_param[k]];
        } else {
            PyObject* attr = attrs.get(c.call_attr[k]);
            if (!attr) goto done;
            owned[nowned++] = argv[k] = attr;
        }
    }
    attrs.done(c.nattrs);
    result = PyObject_Vectorcall(target, argv, c.ncall, nullptr);
    if (result && c.method->keeps_state) {
        PyObject *state, *outputs;
        const bool ok = unpack_pair(result, &state, &outputs);
        Py_SETREF(result, nullptr);
        if (ok) {
            if (PyObject_SetAttr(self, s_x, state) == 0)
                result = outputs;
            else
                Py_DECREF(outputs);
            Py_DECREF(state);
        }
    }
done:
    Py_XDECREF(target);
    for (int i = 0; i < nowned; ++i) Py_DECREF(owned[i]);
    return result;
}

// --- the type

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->globals);
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    PyObject_GC_Del(self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->compiled->text_signature);
}

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type: the head is initialised here, the slots in ready_function_type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

bool ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return true;
    FunctionType.tp_name = "sludgekit.block_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_call = function_call;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    return PyType_Ready(&FunctionType) == 0;
}

PyObject* new_function(const Compiled* c, PyObject* qualname, PyObject* module, PyObject* globals) {
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->compiled = c;
    f->name = Py_NewRef(c->pyfunc_name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(globals);
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace rt

}  // namespace sk
