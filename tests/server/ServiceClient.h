#pragma once
// A raw client of the database services: one logged-in link that sends the service
// messages as the request component builds them, and reads each answer.
#include <map>
#include <string>
#include <vector>

#include "encoding/NsParams.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {

struct TAnswer {
    bool Result = false;
    int32_t Code = 0;
    std::string Message;
    int64_t Number = 0;                      // a 64-bit DATA
    std::string Text;                        // a string DATA, or the business object's VALUE
    std::map<std::string, std::string> Out;  // the business object's results as text
    bool Answered = false;
};

// One logged-in link that sends the service messages as the request component builds them.
class TServiceClient {
public:
    explicit TServiceClient(uint16_t port, const std::string& lockId = {},
                            const std::string& user = "user")
        : client_(port) {
        auto login = LoginList(NextId(), user, "pw");
        if (!lockId.empty()) login->SetString("LOCKID", lockId);
        TmList reply;
        LoggedIn = client_.Exchange(*login, reply) && reply.GetBoolean("RESULT");
    }

    TAnswer Call(const std::string& type, const std::vector<TEntry>& entries = {},
                 TnsParams* params = nullptr) {
        Send(type, entries, params);
        return Receive();
    }
    // Sends without waiting for the answer.
    int32_t Send(const std::string& type, const std::vector<TEntry>& entries = {},
                 TnsParams* params = nullptr) {
        std::vector<TEntry> all{Int("ID", NextId()), Str("TYPE", type)};
        all.insert(all.end(), entries.begin(), entries.end());
        auto list = MakeList(all);
        if (params) params->SaveToList("PARAMS", *list);
        client_.SendList(*list);
        return id_;
    }
    TAnswer Receive(int timeoutMs = 10000) {
        TmList reply;
        TAnswer answer;
        if (!client_.ReadList(reply, timeoutMs)) return answer;
        answer.Answered = true;
        answer.Result = reply.GetBoolean("RESULT");
        answer.Code = reply.GetInteger("ERRCODE");
        answer.Message = reply.GetString("MSG");
        LastId = reply.GetInteger("ID");
        if (reply.Find("DATA")) {
            if (reply.Items(reply.FoundIndex()).Kind == rkInt64)
                answer.Number = reply.GetInt64("DATA");
            else
                answer.Text = reply.GetString("DATA");
        }
        if (reply.Find("BORESULT")) {
            TnsParams out;
            out.LoadFromList("BORESULT", reply);
            const Variant value = out.ParamValue("VALUE", Variant::Null());
            answer.Text = value.IsNull() ? "<null>" : value.AsString();
            for (int i = 0; i < out.Count(); ++i)
                answer.Out[out.Items(i).Name] =
                    out.Items(i).Value.IsNull() ? "<null>" : out.Items(i).Value.AsString();
        }
        return answer;
    }
    TAnswer Lock(const std::string& name, int32_t lockTimeMs = 0) {
        std::vector<TEntry> entries{Str("DATA", name)};
        if (lockTimeMs != 0) entries.push_back(Int("LOCKTIME", lockTimeMs));
        return Call("LOCK", entries);
    }
    TAnswer Unlock(const std::string& name) { return Call("UNLOCK", {Str("DATA", name)}); }
    TAnswer CheckLock(const std::string& name) { return Call("CHKLOCK", {Str("DATA", name)}); }
    TAnswer UniqueId(const std::string& field, int32_t increment = 1) {
        return Call("UNIQUEID", {Str("FIELD", field), Int("IDINC", increment)});
    }
    TAnswer Put(const std::string& key, const std::string& value) {
        TnsParams params;
        params.AddParam("KEY", Variant(key));
        params.AddParam("VALUE", Variant(value));
        return Call("BOEXEC", {Str("BONAME", "Kv_Put")}, &params);
    }
    // The value stored under key, "<null>" when there is none; "" when the call failed.
    std::string Get(const std::string& key) {
        TnsParams params;
        params.AddParam("KEY", Variant(key));
        const TAnswer answer = Call("BOEXEC", {Str("BONAME", "Kv_Get")}, &params);
        return answer.Result ? answer.Text : "";
    }
    TRawClient& Raw() { return client_; }

    bool LoggedIn = false;
    int32_t LastId = 0;

private:
    int32_t NextId() { return ++id_; }
    TRawClient client_;
    int32_t id_ = 0;
};

}  // namespace ns::test
