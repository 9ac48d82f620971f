#pragma once
// Buckets consulted and charged together: a send is lacking when any one is.
#include <cstddef>
#include <vector>

#include "net/core/Token_Bucket.h"

class Token_Bucket_Mgr : public Object {
public:
    explicit Token_Bucket_Mgr(Event_Engine* engine = nullptr);
    ~Token_Bucket_Mgr() override;

    // A new bucket kept by the manager (the pointer is borrowed).
    Token_Bucket* add_bucket(double rate, double capacity);
    // Takes a reference on a bucket made by the caller.
    void add(Token_Bucket* bucket);
    // Buckets after the first lacking one are not refilled.
    bool is_lacking(double amount);
    void consume(double amount);
    void rewind() { cursor_ = 0; }
    Token_Bucket* next_bucket() { return cursor_ < buckets_.size() ? buckets_[cursor_++] : nullptr; }

private:
    std::vector<Token_Bucket*> buckets_;
    size_t cursor_ = 0;
};
