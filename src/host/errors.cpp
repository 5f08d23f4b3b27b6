/*
 * Turns a Failure into a thrown JavaScript error, and stops the process when an environment's
 * instance data cannot be had. The failure's kind picks the error class and its name gives the
 * default message. A report that carries a detail builds the error object, defines the property
 * and then throws, falling back to the plain throw if a step fails. The reports return nullptr,
 * whether or not the throw itself succeeded.
 */
#include "host/errors.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/js.h"
#include "host/status.h"

namespace vantrel {

napi_value reportFailure(const InstanceData& instance, Failure failure) {
  return reportFailure(instance, failure, failureName(failure));
}

napi_value reportFailure(const InstanceData& instance, Failure failure, const char* message) {
  switch (failureKind(failure)) {
    case ErrorKind::TypeError:
      static_cast<void>(napi_throw_type_error(instance.env, nullptr, message));
      break;
    case ErrorKind::RangeError:
      static_cast<void>(napi_throw_range_error(instance.env, nullptr, message));
      break;
    case ErrorKind::Error:
      static_cast<void>(napi_throw_error(instance.env, nullptr, message));
      break;
  }
  return nullptr;
}

namespace {

// Builds the error without throwing it, since the napi_throw_*_error calls give back no object to
// define a property on.
Result<napi_value> errorOf(const InstanceData& instance, Failure failure) {
  const napi_env env = instance.env;
  const char* message = failureName(failure);
  napi_value text;
  CHECK(js::status(napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text)));
  napi_value error;
  switch (failureKind(failure)) {
    case ErrorKind::TypeError: CHECK(js::status(napi_create_type_error(env, nullptr, text, &error))); break;
    case ErrorKind::RangeError: CHECK(js::status(napi_create_range_error(env, nullptr, text, &error))); break;
    case ErrorKind::Error: CHECK(js::status(napi_create_error(env, nullptr, text, &error))); break;
  }
  return error;
}

// The throw comes last, so a failure in an earlier step returns before this error is thrown and
// the caller can still throw the plain one.
Failure throwWith(const InstanceData& instance, Failure failure, const char* name, napi_value where) {
  napi_value error = TRY(errorOf(instance, failure));
  const napi_property_descriptor property{
      name, nullptr, nullptr, nullptr, nullptr, where, napi_default_jsproperty, nullptr};
  CHECK(js::status(napi_define_properties(instance.env, error, 1, &property)));
  return js::status(napi_throw(instance.env, error));
}

}  // namespace

napi_value reportFailureWith(const InstanceData& instance, Failure failure, const char* name,
                             napi_value where) {
  // The fallback loses the property but keeps the error's class and message.
  if (failed(throwWith(instance, failure, name, where))) return reportFailure(instance, failure);
  return nullptr;
}

napi_value reportRefusedOption(const InstanceData& instance, Failure failure, const char* option) {
  napi_value name = nullptr;
  if (failed(failureFromStatus(
          napi_create_string_utf8(instance.env, option, NAPI_AUTO_LENGTH, &name)))) {
    return reportFailure(instance, failure);
  }
  return reportFailureWith(instance, failure, "option", name);
}

InstanceData& instanceOf(napi_env env) {
  void* data = nullptr;
  // Reporting a Failure itself needs an InstanceData, so there is no way to throw from here. The
  // dereference below relies on fatalStop never returning.
  if (failed(failureFromStatus(napi_get_instance_data(env, &data))) || data == nullptr) {
    fatalStop();
  }
  return *static_cast<InstanceData*>(data);
}

namespace {

// The fatal stop's only process-wide state: the lock that keeps two threads'
// lines apart, and how many threads are still writing theirs.
pthread_mutex_t gStderrLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned> gThreadsStopping{0};

void writeAll(const char* text, size_t length) {
  while (length > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t written = write(2, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void writeText(const char* text) { writeAll(text, std::strlen(text)); }

}  // namespace

void fatalStop() {
  // Counted before the lock is taken, so a thread still waiting for it keeps the one ahead from
  // aborting.
  gThreadsStopping.fetch_add(1);
  pthread_mutex_lock(&gStderrLock);
  char head[64];
  const int n = std::snprintf(head, sizeof head, "thread %ld panic: ",
                              static_cast<long>(syscall(SYS_gettid)));
  writeAll(head, static_cast<size_t>(n));
  writeText("napi_get_instance_data failed\n");
  writeText("Unable to dump stack trace: debug info stripped\n");
  pthread_mutex_unlock(&gStderrLock);
  // fetch_sub returns the count before the subtraction. With two threads stopping, the first to
  // finish gets 2 and pauses, the second gets 1 and aborts.
  const bool last = gThreadsStopping.fetch_sub(1) == 1;
  if (last) abort();
  // Another thread is still writing its lines; it calls abort when done.
  for (;;) pause();
}

}  // namespace vantrel
