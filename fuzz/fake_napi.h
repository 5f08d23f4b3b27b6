// A stand-in JavaScript host for running the module's C++ outside Node.js.
// fake_napi.cpp implements, with C linkage and the signatures of the
// node-api-headers package, the Node-API functions the decoder calls; this
// header is the harness's side of it: building call arguments, injecting a
// failure, and inspecting what the module left behind.
//
// Values are plain C++ objects in an arena that beginInput() empties, so a
// handle kept past its input is a use-after-free that ASan reports.
// undefined, null, true and false are permanent, like a real engine's roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <node_api.h>

namespace fakehost {

enum class Kind : uint8_t {
  Undefined, Null, Boolean, Number, String, BigInt, Object, Array, Buffer,
  Function, ArrayBuffer, TypedArray,
  Term,  // an instance of a term class of terms.js: an atom, a pid, a float...
  Map,
};

// The functions the module's helpers (host/helpers.h) are in Node, here
// native: (...items) => items; (target, offset, clean, ...items) defining
// target[offset + i]; (typed, count, clean) => an array of its first count
// elements; () => true (no prototype holds an index key); () => 0 (the heap
// is empty).
enum class Helper : uint8_t { ArrayOf, Fill, FromTyped, PrototypesClean, HeapUse };

// The term makers of host/terms.js (in the order of vantrel::TermMaker,
// host/terms.h), here native. Each checks its arguments as terms.js does and
// throws its TypeError where it would: an atom name of more than 255
// characters, a pid or reference field past 2^32 - 1, a bit length outside
// the last byte, an improper list of no items or with a list for its tail.
// Atoms are interned per input, so equal atoms are one value. A tuple is an
// Array marked as one; a Map keeps its keys in insertion order and tells
// them apart by SameValueZero; a binary is a Buffer over the block it was
// given. Arguments no decode can pass (a Map to append to that is none, a
// block range past the block) stop the process, as any other misuse of this
// host does. kindOf is as in terms.js; pinBlock takes an ArrayBuffer and
// changes nothing here (no lookup of this host's runs user code), and
// pooledBinary is binary with the offset and length in one number (offset
// * 4096 + length), the element of a one-element Uint32Array; describe,
// fieldsOf and the path makers are the encoder's only, and stop the process
// when called.
enum class Maker : uint8_t {
  Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float,
  Map, MapAppend, Binary, TupleOfArray, ImproperOfArray, KindOf, Describe,
  NewPath, EnterPath, LeavePath, FieldsOf, PinBlock, PooledBinary, Count,
};

// "Fail the Nth host call": at call number failAt (1-based, counted from
// beginInput; 0 = never) the host refuses. With `withException`, a call
// that may run JavaScript (those a real host guards with its exception
// check) leaves an Error pending and returns napi_pending_exception; every
// other refusal is napi_generic_failure with nothing pending.
// napi_get_instance_data is never refused: without it the module stops
// the process by design; nor is napi_delete_reference, which Node never
// refuses (it may be called while an exception is pending, as in Node).
struct FailPlan {
  uint64_t failAt = 0;
  bool withException = false;
  // Every napi_run_script throws, as in a host that forbids making code
  // from strings: the module must then build everything without scripts.
  bool refuseScripts = false;
};

// What the host saw during one input.
struct Report {
  uint64_t calls = 0;            // Node-API calls made by the module
  bool injected = false;         // the planned refusal happened
  const char* injectedIn = "";   // the function refused
  bool injectedThrow = false;    // the refused call was napi_throw_error
  bool injectedException = false;  // it left an Error pending
  // A call other than napi_throw_error made while an exception was pending.
  uint64_t callsWhilePending = 0;
  const char* firstCallWhilePending = "";
  // Argument checks a real host makes that failed (a status other than
  // napi_ok not caused by the plan or by a pending exception).
  uint64_t rejections = 0;
  const char* firstRejectedIn = "";
  napi_status firstRejection = napi_ok;
  bool budgetExceeded = false;  // the host ran out of its memory budget
  // Source given to napi_run_script that is not valid JavaScript, or that
  // threw when its function ran (a ReferenceError, say).
  uint64_t scriptErrors = 0;
  std::string firstScriptError;
  uint64_t scriptsRun = 0;    // functions compiled by napi_run_script
  uint64_t functionCalls = 0; // napi_call_function calls that ran
  uint64_t thrownWhilePending = 0;  // throws refused with pending_exception
};

napi_env env();

// Empties the arena, clears any pending exception, and sets `plan` for
// arm(). Aborts when a reference made during the last input is still alive.
void beginInput(FailPlan plan);
// Calls are counted, and refused as planned, only between arm() and
// disarm(): around the module's call, not the harness's setting up the
// instance and tearing down its caches.
void arm();
void disarm();
const Report& report();

// A reference to a permanent native function standing for the helper.
napi_ref helperReference(Helper which);
// The same for a term maker.
napi_ref makerReference(Maker which);

// Argument builders for the harness; they are not counted as calls.
napi_value undefinedValue();
napi_value nullValue();
napi_value booleanValue(bool b);
napi_value numberValue(double d);
napi_value stringValue(const char* ascii);
napi_value bufferValue(const uint8_t* data, size_t length);
napi_value objectValue();
void putProperty(napi_value object, const char* ascii, napi_value value);
// A callback info carrying these arguments (at most 4).
napi_callback_info callInfo(size_t argc, const napi_value* argv);

// The pending exception, if any.
bool hasPending();
// The pending exception's "message" as UTF-8 ("" when it has none).
std::string pendingMessage();
// True when the pending exception carries a "code" property.
bool pendingHasCode();

// Walks the graph under `root`, checking what any decoded value must be:
// every handle alive and from this input; no undefined, function, typed
// array or Error anywhere; every array dense with its length equal to the
// elements set; every object property an own writable, enumerable,
// configurable data property; no BigInt when `noBigInts`. Without `exact`,
// no Buffer, term value, tuple or Map either. With it, what the exact
// mapping makes: Buffers over blocks of their own (never the input); term
// values well formed (fields of the right kinds and ranges, a fun's pid a
// Pid, an improper list's tail neither a list nor an improper list); no
// atom true, false or nil (those are booleans and null); whole floats as
// Floats, so a plain whole number is a safe integer and not -0; a BigInt
// only past 2^53 - 1 (under `noBigInts`, only as a port id); a Map only
// with a key that is not an atom (an object otherwise). On failure, writes
// why.
bool checkDecoded(napi_value root, bool noBigInts, bool exact, std::string* why);

Kind kindOf(napi_value v);

// A one-line canonical text of a value, for comparing this host's result
// with a real one (compare-hosts.js writes the same form): null, true,
// numbers as String(n) but "-0" for negative zero, strings quoted with
// every code unit outside printable ASCII (and " and \\) as \\uXXXX,
// BigInts as decimal text and "n", arrays as [a,b], objects as {"k":v}
// with keys sorted by code units (in insertion order when not `sortKeys`).
// Exact values: Buffers as buffer(hex); tuples as tuple[a,b]; Maps as
// map{k=>v,...} in insertion order; term values as their kind and fields,
// atom("name"), pid(node,id,serial,creation), port(node,id,creation),
// ref(node,creation,[ids]), export(module,function,arity),
// fun(module,arity,uniq,index,oldIndex,oldUniq,pid,[free]),
// bits(data,bitLength), improper([items],tail), float(value).
std::string dump(napi_value v, bool sortKeys = true);

}  // namespace fakehost
