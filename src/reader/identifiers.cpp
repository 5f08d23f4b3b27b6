// Process identifiers, ports, references and exported functions, each a
// plain object whose properties are defined in the order the fields are
// read.
#include "host/js.h"
#include "reader/array_builder.h"
#include "reader/decode.h"
#include "reader/heads.h"

namespace vantrel {
namespace {

using heads::Widths;

// The fields of one identifier, collected as they are read and defined on
// a fresh object at the end, in that order: own data properties, so no
// setter of Object.prototype sees them.
class Fields {
 public:
  explicit Fields(Reader& reader) : reader_(reader) {}

  void add(const char* name, napi_value value) {
    descriptors_[count_++] = napi_property_descriptor{
        name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  }
  Failure addUint32(const char* name, uint32_t value) {
    add(name, TRY(js::createUint32(*reader_.instance, value)));
    return Failure::None;
  }
  Value object() const {
    napi_value object = TRY(js::createObject(*reader_.instance));
    CHECK(js::defineProperties(*reader_.instance, object, count_, descriptors_));
    return object;
  }

 private:
  Reader& reader_;
  napi_property_descriptor descriptors_[4];
  size_t count_ = 0;
};

Failure addName(Reader& reader, Fields& fields, const char* name, const AtomText& atom) {
  fields.add(name, TRY(makeAtom(reader, atom)));
  return Failure::None;
}

// The ID words of a reference as an array.
Failure addWords(Reader& reader, Fields& fields, const heads::Reference& ref) {
  const InstanceData& instance = *reader.instance;
  napi_value words[heads::kMaxReferenceWords];
  for (uint32_t i = 0; i < ref.count; ++i) words[i] = TRY(js::createUint32(instance, ref.words[i]));
  fields.add("id", TRY(arrayOfValues(reader, words, ref.count)));
  return Failure::None;
}

template <bool wordCreation>
Value decodePidWith(Reader& reader) {
  const heads::Pid pid = TRY(heads::pid<wordCreation>(reader, Widths::Classic));
  Fields fields(reader);
  CHECK(addName(reader, fields, "node", pid.node));
  CHECK(fields.addUint32("id", pid.id));
  CHECK(fields.addUint32("serial", pid.serial));
  CHECK(fields.addUint32("creation", pid.creation));
  return fields.object();
}

template <bool wordCreation>
Value decodePortWith(Reader& reader) {
  const heads::Port port = TRY((heads::port<wordCreation, false>(reader, Widths::Classic)));
  Fields fields(reader);
  CHECK(addName(reader, fields, "node", port.node));
  CHECK(fields.addUint32("id", static_cast<uint32_t>(port.id)));
  CHECK(fields.addUint32("creation", port.creation));
  return fields.object();
}

template <bool newer>
Value decodeNewReferenceWith(Reader& reader) {
  const heads::Reference ref = TRY(heads::reference<newer>(reader, Widths::Classic));
  Fields fields(reader);
  CHECK(addName(reader, fields, "node", ref.node));
  CHECK(fields.addUint32("creation", ref.creation));
  CHECK(addWords(reader, fields, ref));
  return fields.object();
}

}  // namespace

Value decodePid(Reader& r) { return decodePidWith<false>(r); }
Value decodeNewPid(Reader& r) { return decodePidWith<true>(r); }
Value decodePort(Reader& r) { return decodePortWith<false>(r); }
Value decodeNewPort(Reader& r) { return decodePortWith<true>(r); }
Value decodeNewReference(Reader& r) { return decodeNewReferenceWith<false>(r); }
Value decodeNewerReference(Reader& r) { return decodeNewReferenceWith<true>(r); }

// The old form: node, one ID word, a one-byte creation.
Value decodeReference(Reader& reader) {
  const heads::Reference ref = TRY(heads::oldReference(reader, Widths::Classic));
  Fields fields(reader);
  CHECK(addName(reader, fields, "node", ref.node));
  CHECK(addWords(reader, fields, ref));
  CHECK(fields.addUint32("creation", ref.creation));
  return fields.object();
}

Value decodeExport(Reader& reader) {
  const heads::Export fun = TRY(heads::exportFun(reader));
  Fields fields(reader);
  CHECK(addName(reader, fields, "mod", fun.module));
  CHECK(addName(reader, fields, "fun", fun.function));
  CHECK(fields.addUint32("arity", fun.arity));
  return fields.object();
}

}  // namespace vantrel
