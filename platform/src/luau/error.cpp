// The binding's error values and their displayed texts.
#include <platform/luau.hpp>

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace platform::luau {

struct Error::Data {
  ErrorKind kind = ErrorKind::runtime;
  std::string message;   // the message, or the conversion detail
  std::string from, to;  // conversion
  int position = 0;      // bad argument
  std::string name, function;
  std::string traceback;
  std::optional<Error> cause;
};

namespace {
Error::Data make(ErrorKind kind, std::string message) {
  Error::Data d;
  d.kind = kind;
  d.message = std::move(message);
  return d;
}
}  // namespace

Error::Error() : Error(runtime({})) {}

Error Error::syntax(std::string message) {
  return Error(std::make_shared<const Data>(make(ErrorKind::syntax, std::move(message))));
}
Error Error::runtime(std::string message) {
  return Error(std::make_shared<const Data>(make(ErrorKind::runtime, std::move(message))));
}
Error Error::memory(std::string message) {
  return Error(std::make_shared<const Data>(make(ErrorKind::memory, std::move(message))));
}
Error Error::deserialize(std::string message) {
  return Error(std::make_shared<const Data>(make(ErrorKind::deserialize, std::move(message))));
}
Error Error::external(std::string text) {
  return Error(std::make_shared<const Data>(make(ErrorKind::external, std::move(text))));
}
Error Error::conversion(std::string from, std::string to, std::string detail) {
  Data d = make(ErrorKind::conversion, std::move(detail));
  d.from = std::move(from);
  d.to = std::move(to);
  return Error(std::make_shared<const Data>(std::move(d)));
}
Error Error::bad_argument(int position, std::string name, std::string function, Error cause) {
  Data d = make(ErrorKind::bad_argument, {});
  d.position = position;
  d.name = std::move(name);
  d.function = std::move(function);
  d.cause = std::move(cause);
  return Error(std::make_shared<const Data>(std::move(d)));
}
Error Error::callback(std::string traceback, Error cause) {
  if (cause.kind() == ErrorKind::callback) return cause;
  Data d = make(ErrorKind::callback, {});
  d.traceback = std::move(traceback);
  d.cause = std::move(cause);
  return Error(std::make_shared<const Data>(std::move(d)));
}

ErrorKind Error::kind() const noexcept {
  return d_->kind;
}
const std::string& Error::message() const noexcept {
  static const std::string empty;
  switch (d_->kind) {
    case ErrorKind::callback:
    case ErrorKind::bad_argument:
      return empty;
    default:
      return d_->message;
  }
}
const Error* Error::cause() const noexcept {
  return d_->cause ? &*d_->cause : nullptr;
}
const std::string& Error::traceback() const noexcept {
  return d_->traceback;
}
const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->kind() == ErrorKind::callback && e->cause()) e = e->cause();
  return *e;
}

std::string Error::display() const {
  const Data& d = *d_;
  switch (d.kind) {
    case ErrorKind::syntax:
      return "syntax error: " + d.message;
    case ErrorKind::runtime:
      return "runtime error: " + d.message;
    case ErrorKind::memory:
      return "memory error: " + d.message;
    case ErrorKind::deserialize:
      return "deserialize error: " + d.message;
    case ErrorKind::external:
      return d.message;
    case ErrorKind::conversion: {
      std::string s = "error converting Lua " + d.from + " to " + d.to;
      if (!d.message.empty()) s += " (" + d.message + ")";
      return s;
    }
    case ErrorKind::bad_argument: {
      std::string s = d.name.empty() ? "bad argument #" + std::to_string(d.position)
                                     : "bad argument `" + d.name + "`";
      if (!d.function.empty()) s += " to `" + d.function + "`";
      s += ": " + d.cause->display();
      return s;
    }
    case ErrorKind::callback:
      return d.cause->display() + "\n" + d.traceback + "\n";
  }
  return d.message;
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.display()), loc);
}

namespace detail {
Error argument_error(int position, const std::string& function, Error cause) {
  return Error::bad_argument(position, {}, function, std::move(cause));
}
}  // namespace detail

}  // namespace platform::luau
