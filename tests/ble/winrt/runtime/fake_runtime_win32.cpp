/*
 * Counts references to fake COM objects, runs posted work on one worker thread and answers
 * activation requests from a table of registered factories. The runtime owns each adopted object
 * and keeps it after its count reaches zero, so Drop can still count a release too many. One mutex
 * guards the object list, the class table, the request log and the work queue. It is free while
 * work runs and while a factory is queried, so both may call back into the runtime.
 */
#include "ble/winrt/runtime/fake_runtime.h"
#include "ble/winrt/runtime/hstring.h"

namespace quorvane::ble::winrt::fake {

ULONG FakeObject::Acquire() {
  return static_cast<ULONG>(references_.fetch_add(1) + 1);
}

ULONG FakeObject::Drop() {
  const long left = references_.fetch_sub(1) - 1;
  if (left < 0) {
    // Given up once too often: counted, and the count put back so the leak check stays exact.
    references_.fetch_add(1);
    if (runtime_ != nullptr) runtime_->release_faults_.fetch_add(1);
    return 0;
  }
  // Nothing is freed here: the object only gives up the references it holds, and its memory stays
  // with the runtime.
  if (left == 0) OnFinalRelease();
  return static_cast<ULONG>(left);
}

HRESULT FakeActivationFactory::ActivateInstance(IInspectable** instance) {
  if (instance == nullptr) return E_POINTER;
  activations_.fetch_add(1);
  *instance = runtime_.Make<FakeInspectable>().Detach();
  return S_OK;
}

FakeRuntime::FakeRuntime() {
  worker_ = std::thread([this] { Work(); });
  worker_id_ = worker_.get_id();
}

FakeRuntime::~FakeRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_changed_.notify_all();
  worker_.join();
  ClearClasses();  // the factories' references, before the objects go
}

void FakeRuntime::Adopt(std::unique_ptr<FakeObject> object) {
  object->runtime_ = this;
  std::lock_guard lock(mutex_);
  objects_.push_back(std::move(object));
}

void FakeRuntime::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  work_changed_.notify_all();
}

void FakeRuntime::Drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the worker takes an item out before running it; busy_
  // covers that item. Posted work must not call this, since busy_ stays true until that work
  // returns.
  work_changed_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void FakeRuntime::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_changed_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    // A stop with work still queued goes on looping, so the destructor's join waits until the
    // queue has been run to its end.
    if (work_.empty()) return;
    auto work = std::move(work_.front());
    work_.pop_front();
    busy_ = true;
    lock.unlock();
    work();
    work = nullptr;  // what the work holds goes on this thread, before it counts as done
    lock.lock();
    busy_ = false;
    work_changed_.notify_all();
  }
}

long FakeRuntime::LiveReferences() const {
  std::lock_guard lock(mutex_);
  long live = 0;
  for (const auto& object : objects_) live += object->References();
  return live;
}

ActivationFactorySource FakeRuntime::ActivationSource() {
  return [this](HSTRING className, const GUID& iid, void** factory) -> HRESULT {
    if (factory == nullptr) return E_POINTER;
    *factory = nullptr;
    const std::string name = HString::ToUtf8(className);
    ComPtr<IInspectable> registered;
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(name);
      if (auto found = classes_.find(name); found != classes_.end()) registered = found->second;
    }
    if (!registered) return REGDB_E_CLASSNOTREG;
    return registered->QueryInterface(iid, factory);
  };
}

void FakeRuntime::RegisterClass(const std::string& className, ComPtr<IInspectable> factory) {
  std::lock_guard lock(mutex_);
  classes_[className] = std::move(factory);
}

void FakeRuntime::ClearClasses() {
  // Declared outside the locked block, so the factories are released only once the mutex is free.
  std::map<std::string, ComPtr<IInspectable>> classes;
  {
    std::lock_guard lock(mutex_);
    classes.swap(classes_);
  }
}

std::vector<std::string> FakeRuntime::RequestedClasses() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace quorvane::ble::winrt::fake
