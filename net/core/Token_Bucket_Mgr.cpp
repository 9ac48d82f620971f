/*
 * Holds one reference on each bucket, whether made here or added by the caller, and releases all
 * of them on destruction.
 */
#include "net/core/Token_Bucket_Mgr.h"

Token_Bucket_Mgr::Token_Bucket_Mgr(Event_Engine*) {}

Token_Bucket_Mgr::~Token_Bucket_Mgr() {
    for (Token_Bucket* b : buckets_) P2F_RELEASE(b);
}

Token_Bucket* Token_Bucket_Mgr::add_bucket(double rate, double capacity) {
    auto* b = P2F_NEW(Token_Bucket, rate, capacity);
    buckets_.push_back(b);
    return b;
}

void Token_Bucket_Mgr::add(Token_Bucket* bucket) {
    if (!bucket) return;
    P2F_ADD_REF(bucket);
    buckets_.push_back(bucket);
}

bool Token_Bucket_Mgr::is_lacking(double amount) {
    for (Token_Bucket* b : buckets_)
        if (b->is_lacking(amount)) return true;
    return false;
}

void Token_Bucket_Mgr::consume(double amount) {
    // Every bucket is charged, including any that were lacking.
    for (Token_Bucket* b : buckets_) b->consume(amount);
}
