#pragma once
// tovak/throttle/throttle.h: a token bucket that limits how often work runs.
//
//   Throttle t(10);      // holds no token yet
//   t.Refill();          // one token (at most 10 are held)
//   if (t.Admit()) Apply();   // takes a token when there is one
//   t.WouldAdmit();      // whether a token is left, taking none
//
// Not safe from several tasks: its owner's one task refills and admits.

namespace nerova::tovak::throttle {

class Throttle {
 public:
  /// A bucket of at most bucketSize tokens, empty.
  explicit Throttle(int bucketSize) : bucketSize_(bucketSize) {}

  /// One more token, unless the bucket is full.
  void Refill() {
    if (count_ < bucketSize_) {
      ++count_;
    }
  }
  /// Takes a token and answers true, or answers false when none is held.
  bool Admit() {
    if (count_ > 0) {
      --count_;
      return true;
    }
    return false;
  }
  /// Whether Admit would succeed now.
  bool WouldAdmit() const { return count_ > 0; }

 private:
  int bucketSize_;
  int count_ = 0;
};

}  // namespace nerova::tovak::throttle
