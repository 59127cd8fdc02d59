#pragma once

// Windows only: one event of a fake runtime object (its add_X and remove_X), delivering as the
// runtime does: to every registered handler, on the thread that raises it.

#include <eventtoken.h>

#include <map>
#include <mutex>
#include <vector>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/com_ptr.h"

namespace quorvane::ble::winrt::fake {

template <typename TSender, typename TArgs>
class FakeEvent {
 public:
  using Handler = abi::TypedEventHandler<TSender, TArgs>;

  HRESULT Add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    handler->AddRef();
    token->value = ++last_;
    handlers_[token->value] = handler;
    return S_OK;
  }
  HRESULT Remove(EventRegistrationToken token) {
    Handler* handler = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(token.value);
      if (found == handlers_.end()) return S_OK;
      handler = found->second;
      handlers_.erase(found);
      ++removed_;
    }
    handler->Release();
    return S_OK;
  }
  // Delivers to every handler registered now; gives their results.
  std::vector<HRESULT> Raise(abi::AbiType<TSender> sender, abi::AbiType<TArgs> args) {
    std::vector<ComPtr<Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (auto& [token, handler] : handlers_) handlers.emplace_back(handler);
    }
    std::vector<HRESULT> results;
    for (auto& handler : handlers) results.push_back(handler->Invoke(sender, args));
    return results;
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
  }
  int Removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  // The source's last reference went: it gives up its handlers.
  void Clear() {
    std::map<int64_t, Handler*> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (auto& [token, handler] : handlers) handler->Release();
  }

 private:
  mutable std::mutex mutex_;
  int64_t last_ = 0;
  int removed_ = 0;
  std::map<int64_t, Handler*> handlers_;
};

}  // namespace quorvane::ble::winrt::fake
