/*
 * Turns the exception being handled into text: a report with the open call labels and the type and
 * message of nested causes, or the messages alone. CallScope objects keep a stack of labels for
 * each thread, and both text functions start from std::current_exception, so they need to run
 * inside a catch block, on the thread whose labels are wanted.
 */
#include "gui/crashGuard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

#include "config/failureText.h"

namespace nimbrel {
namespace {

// Holds the pointers and no copies, so a label must outlive its CallScope.
thread_local std::vector<const char*> t_chain;

std::string demangle(const char* name) {
  int status = 0;
  // The demangled name is malloc memory, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Kind and message of `e`, then of every exception nested in it.
void describe(const std::exception_ptr& e, std::string& out, int depth) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out += (depth ? "caused by " : "") + demangle(typeid(ex).name()) + ": " + nimbrel::failureText(ex) + "\n";
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      // Depth starts at 0, so at most 17 exceptions are written: the outermost and 16 causes.
      if (depth < 16) describe(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    out += (depth ? "caused by " : "") + (t ? demangle(t->name()) : std::string("unknown exception")) + "\n";
  }
}

void messages(const std::exception_ptr& e, std::string& out, int depth) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out += (depth ? "\n" : "") + nimbrel::failureText(ex);
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      if (depth < 16) messages(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    // A nested exception not derived from std::exception adds nothing here; only an outermost one
    // gives the fallback text.
    out += depth ? "" : "unknown failure";
  }
}

}  // namespace

CallScope::CallScope(const char* label) { t_chain.push_back(label); }
CallScope::~CallScope() { t_chain.pop_back(); }

std::string failureReport() {
  std::exception_ptr e = std::current_exception();
  std::string out = "Traceback (guarded calls, outermost first):\n";
  for (const char* step : t_chain) out += std::string("  ") + step + "\n";
  if (!e) return out + "no exception is being handled\n";
  describe(e, out, 0);
  return out;
}

std::string failureMessage() {
  std::exception_ptr e = std::current_exception();
  std::string out;
  if (e) messages(e, out, 0);
  return out;
}

}  // namespace nimbrel
