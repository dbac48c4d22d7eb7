#pragma once
// One owner for any C handle: the handle together with the call that releases it, so no caller
// pairs a create with a release by hand and no early return forgets one.
//
//   using Archive = platform::handle::Owned<zip_t, &zip_discard>;
//   Archive archive(zip_open(path, ZIP_RDONLY, nullptr));
//
// out() fills an owner through a C function's out-parameter:
//
//   GErrorPtr error;
//   if (!g_file_get_contents(path, &text, nullptr, out(error))) log(error->message);

#include <memory>

namespace platform::handle {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// Lends `&raw` for the length of one full expression and hands what it received to the owner.
template <typename Owner>
class OutParam {
 public:
  explicit OutParam(Owner& owner) : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  operator typename Owner::pointer *() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <typename Owner>
OutParam<Owner> out(Owner& owner) {
  return OutParam<Owner>(owner);
}

}  // namespace platform::handle
