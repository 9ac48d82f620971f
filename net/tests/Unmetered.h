#pragma once
// Connection doubles of the tests and fuzz targets that neither meter nor pace their traffic.
#include "net/tunnel/Framework.h"

// Base with no rate limit, no traffic monitor, and an open and a start that only open.
template <class Base>
class Unmetered : public Base {
public:
    using Base::Base;
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return nullptr; }
    void set_token_bucket_mgr(Token_Bucket_Mgr*) override {}
    void set_check_tokens(bool) override {}
    bool get_check_tokens() const override { return false; }
    void set_charge_tokens(bool) override {}
    bool get_charge_tokens() const override { return false; }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return nullptr; }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr*) override {}
    int open() override {
        this->state_ = CONN_OPEN;
        return 0;
    }
    int start(int) override { return 0; }
};
