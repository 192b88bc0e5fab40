// Status codes of the media classes and the run-time class identity scheme.
#pragma once

#include <cstdint>
#include <cstring>

namespace VAV {

// Result of every media-class and system-layer operation: 0 is success, every
// failure is negative. Callers compare for equality only.
enum [[nodiscard]] eVAV_Status : std::int32_t {
  StatusSuccess = 0,
  StatusGeneralError = -999,
  StatusNotReady = -998,
  StatusNeedMoreData = -996,
  StatusNullArgument = -995,
  StatusTimedOut = -987,
  StatusSetupRefused = -899,
  StatusSyncNotFound = -897,
  StatusNoRoom = -896,
  StatusStreamFinished = -895,
  StatusCannotOpen = -894,
  StatusOutOfMemory = -883,
  StatusBadValue = -882,
  StatusCannotHandle = -879,
  StatusNoImplementation = -878,
  StatusInvalidSettings = -876,
};

// A class's type tag is the address of its static TypeTag function, which
// returns the class name. Copies of a class built into different modules have
// different tag addresses but the same name, hence the second test by name.
using TypeTagFn = const char* (*)();

inline bool TypeNameIs(TypeTagFn tag, const char* name) {
  if (!tag || !name) return false;
  const char* other = tag();
  return other && std::strcmp(other, name) == 0;
}

// Returns p as a T when it is non-null and of class T (or derived from it), by
// tag address or by name; nullptr otherwise.
template <class T, class U>
T* CheckedCast(U* p) {
  if (p && (p->IsOfTag(&T::TypeTag) || p->IsOfTypeName(&T::TypeTag))) return static_cast<T*>(p);
  return nullptr;
}

}  // namespace VAV

// Identity members of a root class (operations 0 and 1; the virtual destructor
// is declared by the class itself).
#define VAV_IDENTITY_ROOT(Class)                                                 \
 public:                                                                         \
  static const char* TypeTag() { return #Class; }                                \
  virtual bool IsOfTag(::VAV::TypeTagFn tag) const { return tag == &Class::TypeTag; } \
  virtual bool IsOfTypeName(::VAV::TypeTagFn tag) const {                        \
    return ::VAV::TypeNameIs(tag, #Class);                                       \
  }                                                                              \
  template <class U>                                                             \
  static Class* CheckedCast(U* p) {                                              \
    return ::VAV::CheckedCast<Class>(p);                                         \
  }

// Identity members of a derived class: its own tag and name, then its base's.
#define VAV_IDENTITY(Class, Base)                                                \
 public:                                                                         \
  static const char* TypeTag() { return #Class; }                                \
  bool IsOfTag(::VAV::TypeTagFn tag) const override {                            \
    return tag == &Class::TypeTag || Base::IsOfTag(tag);                         \
  }                                                                              \
  bool IsOfTypeName(::VAV::TypeTagFn tag) const override {                       \
    return ::VAV::TypeNameIs(tag, #Class) || Base::IsOfTypeName(tag);            \
  }                                                                              \
  template <class U>                                                             \
  static Class* CheckedCast(U* p) {                                              \
    return ::VAV::CheckedCast<Class>(p);                                         \
  }
