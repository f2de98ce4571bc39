#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace KestruneCore {

// A value with change observers, confined to one thread (the owner's). `subscribe` delivers
// the current value at once and then every value that is set, until the returned token is
// dropped.
template <class T> class Observable {
public:
    using Observer = std::function<void(const T&)>;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<std::map<std::size_t, Observer>> observers, std::size_t key)
            : observers_(std::move(observers)), key_(key) {}
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            cancel();
            observers_ = std::move(other.observers_);
            key_ = other.key_;
            return *this;
        }
        ~Subscription() { cancel(); }
        void cancel() {
            if (auto o = observers_.lock())
                o->erase(key_);
            observers_.reset();
        }

    private:
        std::weak_ptr<std::map<std::size_t, Observer>> observers_;
        std::size_t key_ = 0;
    };

    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}

    const T& value() const { return value_; }

    // Observers are told even when the new value equals the old one.
    void set(T value) {
        value_ = std::move(value);
        // Copy first: an observer may subscribe or cancel while being told. One cancelled by an
        // earlier observer of this same change is not told; one subscribed meanwhile already was.
        const auto observers = *observers_;
        for (const auto& [key, observer] : observers)
            if (observers_->contains(key))
                observer(value_);
    }

    [[nodiscard]] Subscription subscribe(Observer observer) {
        const std::size_t key = nextKey_++;
        (*observers_)[key] = observer;
        observer(value_);
        return Subscription(observers_, key);
    }

private:
    T value_;
    std::shared_ptr<std::map<std::size_t, Observer>> observers_ =
        std::make_shared<std::map<std::size_t, Observer>>();
    std::size_t nextKey_ = 0;
};

} // namespace KestruneCore
