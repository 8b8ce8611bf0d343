// Reading a registry branch whole. The walk is breadth first: the answer to
// a key's listing makes the requests of its sub-keys, which join the queue
// behind those already waiting, so one pipelined exchange carries the whole
// branch. Sub-key vectors are filled once, from their parent's listing, and
// never grow afterwards: the queue points into them.
#include "core/registry/xreg_tree.h"

#include "core/registry/xreg_owners.h"
#include "core/registry/xreg_pipeline.h"

#include <deque>
#include <memory>
#include <utility>

namespace {

struct Job {
    vt::registry_key *key;
    std::string path;
    uint32_t type; // XRRT_GETKEY or XRRT_ENUMKEY
    vt::xreg_request_ptr record;
};

class TreeReader : public xreg_pipeline_source {
public:
    explicit TreeReader(bool (*leave_out)(const char *)) : leave_out_(leave_out) {}

    // Queues the requests of one key: its value unless `listed_empty`, then
    // its sub-keys.
    void add(vt::registry_key *key, std::string path, bool listed_empty)
    {
        if (!listed_empty)
            queued_.push_back(Job{key, path, XRRT_GETKEY, nullptr});
        queued_.push_back(Job{key, std::move(path), XRRT_ENUMKEY, nullptr});
    }

    xreg_request *next_request() override
    {
        while (!queued_.empty()) {
            Job job = std::move(queued_.front());
            queued_.pop_front();
            xreg_request *raw = nullptr;
            int rc = libxreg_request_create(job.path.c_str(), job.type, &raw);
            if (rc != 0) {
                fail(job, rc);
                continue;
            }
            job.record.reset(raw);
            sent_.push_back(std::move(job));
            return raw;
        }
        return nullptr;
    }

    void answered(xreg_request *record, int result) override
    {
        // Answers come in the order the records went out.
        Job job = std::move(sent_.front());
        sent_.pop_front();
        if (job.record.get() != record)
            return;
        if (result == 0)
            result = record->result;
        if (result != 0) {
            fail(job, result);
            return;
        }
        if (job.type == XRRT_GETKEY)
            take_value(job);
        else
            take_listing(job);
    }

private:
    static void fail(const Job &job, int result)
    {
        (job.type == XRRT_GETKEY ? job.key->value_result : job.key->list_result) = result;
    }

    static void take_value(Job &job)
    {
        xreg_request *reply = job.record.get();
        if (reply->type != (XREG_REPLY_BIT | XRRT_GETKEY) || reply->body3.value == nullptr) {
            job.key->value_result = XREG_EBADREQ;
            return;
        }
        job.key->value_type = reply->body1.value_type;
        job.key->value.assign(reply->body3.value, reply->body2.value_size - 1);
    }

    void take_listing(Job &job)
    {
        xreg_request *reply = job.record.get();
        if (reply->type != (XREG_REPLY_BIT | XRRT_ENUMKEY)) {
            job.key->list_result = XREG_EBADREQ;
            return;
        }
        const xreg_enum_entry *entries = reply->body1.entries;
        uint32_t count = entries != nullptr ? reply->body2.entry_count : 0;
        std::vector<vt::registry_key> &children = job.key->children;
        std::vector<bool> listed_empty;
        children.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const char *name = entries[i].name;
            if (name == nullptr || (leave_out_ != nullptr && leave_out_(name)))
                continue;
            vt::registry_key &child = children.emplace_back();
            child.name = name;
            child.value_type = entries[i].value_type == XRKT_BLOB ? XRKT_BLOB : XRKT_STRING;
            child.link = entries[i].link_flag != 0;
            listed_empty.push_back(entries[i].value_size == 0);
        }
        // Queued only now: the vector holds its final size, so the queue's
        // pointers into it stay valid.
        for (size_t i = 0; i < children.size(); ++i) {
            const std::string &name = children[i].name;
            add(&children[i], job.path == "/" ? job.path + name : job.path + "/" + name, listed_empty[i]);
        }
    }

    bool (*leave_out_)(const char *);
    std::deque<Job> queued_; // not sent yet
    std::deque<Job> sent_;   // sent, not answered; oldest first
};

} // namespace

namespace vt {

void read_registry_tree(const std::string &path, registry_key *top, bool (*leave_out)(const char *name))
{
    *top = registry_key{};
    top->name = path;
    TreeReader reader(leave_out);
    reader.add(top, path, false);
    xreg_send_pipelined(reader);
}

} // namespace vt
