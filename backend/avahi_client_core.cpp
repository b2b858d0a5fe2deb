// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// One synchronous mDNS browse through the avahi client: the simple-poll
// loop runs in the calling thread, the browser starts a resolver for each
// service seen, and the resolver callback registers the maker's services in
// an avahi_device_list.
//
// When the loop ends:
// - avahi reports AVAHI_BROWSER_ALL_FOR_NOW and no resolver is pending; or
// - AVAHI_BROWSER_ALL_FOR_NOW came while resolvers were still pending (it
//   comes within a few milliseconds when another program already browses
//   the same service type on the daemon) and they have all answered since,
//   or kMdnsSettleMs have passed after it; or
// - kMdnsBrowseLimitMs have passed since the browse started (a daemon that
//   stops answering); or
// - the client or the browser fails.
// Services registered until then are kept. Every resolver, answered or
// still pending, is freed when the browse ends.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <dlfcn.h>

#include <time.h>

#include <cstring>

#include "avahi.h"
#include "bugchk.h"
#include "ini.h"

static constexpr const char kUnit[] = "avahi_client_core";

AvahiSimplePoll* avahi_simple_poll = nullptr;
MdnsBrowseOutcome mdns_last_browse = {};

namespace {

// Every resolver started during the browse. Resolvers are freed when the
// browse ends, not when they answer: freeing one is a call to the daemon
// that waits for its reply, and a daemon that has stopped answering would
// hold each such call for the bus's reply timeout.
struct ResolverNode {
  ResolverNode* next;
  AvahiServiceResolver* resolver;
  bool answered;
};

// Handed to the browser and resolver callbacks.
struct BrowseContext {
  avahi_device_list* list;  // current address; registration may move it
  AvahiClient* client;
  ResolverNode* resolvers;
  AvahiTimeout* settle;
  timespec deadline;  // end of the browse time limit
  MdnsBrowseOutcome outcome;
};

constexpr size_t kModelTextMax = 127;

// Once a browse has used them, the avahi client library, its common library
// and libdbus stay loaded for the rest of the process. A front end that
// loads the backend through SANE's dll backend unloads it, and with it
// these libraries, at every sane_exit; libdbus keeps global state that is
// lost, not freed, when it is unloaded (about 4 kB a cycle), so that a front
// end that calls sane_init and sane_exit for days would grow. Marking the
// libraries that are already loaded RTLD_NODELETE keeps that state, and the
// next load of the backend binds to the same copies.
void keep_mdns_libraries_loaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&avahi_client_new), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (dladdr(reinterpret_cast<void*>(&avahi_simple_poll_new), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  dlopen("libdbus-1.so.3", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void end_browse(BrowseContext* ctx, MdnsBrowseEnd why) {
  if (ctx != nullptr && ctx->outcome.end == MDNS_BROWSE_RUNNING) ctx->outcome.end = why;
  if (avahi_simple_poll != nullptr) avahi_simple_poll_quit(avahi_simple_poll);
}

timespec monotonic_after(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += long(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool past(const timespec& deadline) {
  const timespec now = monotonic_after(0);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

AvahiTimeout* schedule(BrowseContext* ctx, unsigned ms, AvahiTimeoutCallback callback) {
  struct timeval when;
  avahi_elapse_time(&when, ms, 0);
  const AvahiPoll* api = avahi_simple_poll_get(avahi_simple_poll);
  return api->timeout_new(api, &when, callback, ctx);
}

void settle_expired(AvahiTimeout*, void* userdata) {
  auto* ctx = static_cast<BrowseContext*>(userdata);
  LOG_LINE(3, "get_avahi_device_list: %d resolvers did not answer within %d ms\n",
           ctx->outcome.pending, kMdnsSettleMs);
  end_browse(ctx, MDNS_BROWSE_SETTLE_EXPIRED);
}

void time_limit_reached(BrowseContext* ctx) {
  LOG_LINE(3, "get_avahi_device_list: browse time limit of %d ms reached\n", kMdnsBrowseLimitMs);
  end_browse(ctx, MDNS_BROWSE_TIME_LIMIT);
}

void limit_expired(AvahiTimeout*, void* userdata) {
  time_limit_reached(static_cast<BrowseContext*>(userdata));
}

void add_resolver(BrowseContext* ctx, AvahiServiceResolver* resolver) {
  auto* node = static_cast<ResolverNode*>(BUGCHK_MALLOC(sizeof(ResolverNode)));
  if (node == nullptr) {
    // Without a node the resolver cannot be waited for; give it up now.
    avahi_service_resolver_free(resolver);
    return;
  }
  node->resolver = resolver;
  node->answered = false;
  node->next = ctx->resolvers;
  ctx->resolvers = node;
  ++ctx->outcome.pending;
}

// Notes the first answer of a resolver; false for a later one.
bool mark_answered(BrowseContext* ctx, AvahiServiceResolver* resolver) {
  for (ResolverNode* node = ctx->resolvers; node != nullptr; node = node->next) {
    if (node->resolver == resolver) {
      if (node->answered) return false;
      node->answered = true;
      --ctx->outcome.pending;
      return true;
    }
  }
  return false;
}

// Frees every node, and with `free_resolvers` the resolvers too (otherwise
// avahi_client_free frees them without calling the daemon).
void drop_resolvers(BrowseContext* ctx, bool free_resolvers) {
  while (ctx->resolvers != nullptr) {
    ResolverNode* node = ctx->resolvers;
    ctx->resolvers = node->next;
    if (free_resolvers) avahi_service_resolver_free(node->resolver);
    BUGCHK_FREE(node);
  }
  ctx->outcome.pending = 0;
}

}  // namespace

bool mdns_read_txt(AvahiStringList* txt, char* model, size_t model_size) {
  static constexpr char kMaker[] = "mfg=Pelora";
  static constexpr char kModelKey[] = "mdl=";
  bool maker = false;
  model[0] = 0;
  for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
    const char* text = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
    const size_t size = avahi_string_list_get_size(item);
    if (size == sizeof kMaker - 1 && strncasecmp(text, kMaker, size) == 0) maker = true;
    if (size >= sizeof kModelKey - 1 && std::memcmp(text, kModelKey, sizeof kModelKey - 1) == 0) {
      size_t n = size - (sizeof kModelKey - 1);
      if (n > model_size - 1) n = model_size - 1;
      std::memcpy(model, text + sizeof kModelKey - 1, n);
      model[n] = 0;  // an item holding a NUL ends there
    }
  }
  return maker;
}

void callbackfunc__client_new(AvahiClient* client, AvahiClientState state, void* userdata) {
  if (client == nullptr) return;
  LOG_LINE(3, "callbackfunc__client_new\n");
  if (state == AVAHI_CLIENT_FAILURE) {
    LOG_LINE(3, "callbackfunc__client_new->AVAHI_CLIENT_FAILURE: %s\n",
             avahi_strerror(avahi_client_errno(client)));
    end_browse(static_cast<BrowseContext*>(userdata), MDNS_BROWSE_CLIENT_FAILURE);
  }
}

void callbackfunc__service_resolver(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                    AvahiResolverEvent event, const char* name, const char* type,
                                    const char* domain, const char*, const AvahiAddress* address,
                                    uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                                    void* userdata) {
  auto* ctx = static_cast<BrowseContext*>(userdata);
  if (ctx == nullptr || resolver == nullptr) return;
  // A resolver that is not freed at once may answer again (a changed
  // record); registration ignores an address already listed.
  const bool first = mark_answered(ctx, resolver);
  if (event == AVAHI_RESOLVER_FOUND) {
    char ip[AVAHI_ADDRESS_STR_MAX] = "";
    if (address != nullptr) avahi_address_snprint(ip, sizeof ip, address);
    char model[kModelTextMax + 1];
    const bool maker = mdns_read_txt(txt, model, sizeof model);
    LOG_LINE(3, "callbackfunc__service_resolver -> AVAHI_RESOLVER_FOUND:'%s' : %s : maker=%d\n",
             name ? name : "", ip, maker ? 1 : 0);
    if (maker) {
      avahi_device_list* list = register_avahi_device_list(model, ip, name ? name : "", ctx->list);
      if (list != nullptr) ctx->list = list;
    }
    if (first) ++ctx->outcome.resolved;
  } else {
    LOG_LINE(3,
             "callbackfunc__service_resolver -> AVAHI_RESOLVER_FAILURE:'%s' : type='%s' : "
             "domainname='%s': %s\n",
             name ? name : "", type ? type : "", domain ? domain : "",
             avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
    if (first) ++ctx->outcome.failed;
  }
  if (ctx->outcome.all_for_now && ctx->outcome.pending == 0) end_browse(ctx, MDNS_BROWSE_COMPLETE);
}

void callbackfunc__service_browser(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                                   AvahiProtocol protocol, AvahiBrowserEvent event,
                                   const char* name, const char* type, const char* domain,
                                   AvahiLookupResultFlags, void* userdata) {
  auto* ctx = static_cast<BrowseContext*>(userdata);
  if (ctx == nullptr || browser == nullptr) return;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // Making a resolver is a call that waits for the daemon's reply;
      // none is started once the time limit has passed.
      if (past(ctx->deadline)) {
        time_limit_reached(ctx);
        break;
      }
      AvahiServiceResolver* resolver = avahi_service_resolver_new(
          ctx->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
          AvahiLookupFlags(0), callbackfunc__service_resolver, ctx);
      if (resolver == nullptr) {
        LOG_LINE(3, "callbackfunc__service_browser-> AVAHI_BROWSER_NEW: '%s': %s\n", name,
                 avahi_strerror(avahi_client_errno(ctx->client)));
      } else {
        add_resolver(ctx, resolver);
      }
      if (past(ctx->deadline)) time_limit_reached(ctx);
      break;
    }
    case AVAHI_BROWSER_REMOVE:
      LOG_LINE(3,
               "callbackfunc__service_browser -> AVAHI_BROWSER_REMOVE:service='%s' : type='%s': "
               "domainname='%s'\n",
               name, type, domain);
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      if (ctx->outcome.all_for_now) break;
      ctx->outcome.all_for_now = 1;
      ctx->outcome.pending_at_all_for_now = ctx->outcome.pending;
      if (ctx->outcome.pending == 0) {
        end_browse(ctx, MDNS_BROWSE_COMPLETE);
      } else {
        LOG_LINE(3, "callbackfunc__service_browser -> AVAHI_BROWSER_ALL_FOR_NOW: %d pending\n",
                 ctx->outcome.pending);
        ctx->settle = schedule(ctx, kMdnsSettleMs, settle_expired);
        if (ctx->settle == nullptr) end_browse(ctx, MDNS_BROWSE_SETTLE_EXPIRED);
      }
      break;
    case AVAHI_BROWSER_FAILURE:
      end_browse(ctx, MDNS_BROWSE_BROWSER_FAILURE);
      LOG_LINE(3, "callbackfunc__service_browser -> AVAHI_BROWSER_FAILURE:%s\n",
               avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
      break;
  }
}

avahi_device_list* get_avahi_device_list(const char* service_type) {
  BrowseContext ctx = {};
  ctx.list = new_avahi_device_list();
  if (ctx.list == nullptr) return nullptr;

  AvahiServiceBrowser* browser = nullptr;
  AvahiTimeout* limit = nullptr;
  keep_mdns_libraries_loaded();
  avahi_simple_poll = avahi_simple_poll_new();
  if (avahi_simple_poll == nullptr) {
    LOG_LINE(3, "avahi_simple_poll_new :Failed .\n");
    free_avahi_device_list(ctx.list);
    ctx.list = nullptr;
  } else {
    int error = 0;
    ctx.client = avahi_client_new(avahi_simple_poll_get(avahi_simple_poll), AvahiClientFlags(0),
                                  callbackfunc__client_new, &ctx, &error);
    if (ctx.client == nullptr) {
      LOG_LINE(3, "call avahi_client_new Failed:%s\n", avahi_strerror(error));
      free_avahi_device_list(ctx.list);
      ctx.list = nullptr;
    } else {
      browser = avahi_service_browser_new(ctx.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          service_type, nullptr, AvahiLookupFlags(0),
                                          callbackfunc__service_browser, &ctx);
      if (browser == nullptr) {
        LOG_LINE(3, "call avahi_service_browser_new Failed: %s\n",
                 avahi_strerror(avahi_client_errno(ctx.client)));
        free_avahi_device_list(ctx.list);
        ctx.list = nullptr;
      } else {
        ctx.deadline = monotonic_after(kMdnsBrowseLimitMs);
        limit = schedule(&ctx, kMdnsBrowseLimitMs, limit_expired);
        // The loop may already have been ended, by a client failure
        // reported while the client was made.
        if (limit == nullptr) {
          end_browse(&ctx, MDNS_BROWSE_NOT_STARTED);
        } else if (ctx.outcome.end == MDNS_BROWSE_RUNNING) {
          avahi_simple_poll_loop(avahi_simple_poll);
        }
      }
    }
  }

  if (ctx.outcome.end == MDNS_BROWSE_RUNNING) ctx.outcome.end = MDNS_BROWSE_NOT_STARTED;
  ctx.outcome.pending_freed = ctx.outcome.pending;
  if (ctx.outcome.pending_freed != 0) {
    LOG_LINE(3, "get_avahi_device_list: freeing %d pending resolvers\n", ctx.outcome.pending_freed);
  }
  const AvahiPoll* api = avahi_simple_poll ? avahi_simple_poll_get(avahi_simple_poll) : nullptr;
  if (ctx.settle != nullptr) api->timeout_free(ctx.settle);
  if (limit != nullptr) api->timeout_free(limit);
  // After the time limit the daemon may not be answering at all: each
  // object freed one by one would wait for its reply (the bus's default of
  // 25 s). avahi_client_free closes the connection first and then frees
  // the browser and the resolvers without asking the daemon.
  const bool daemon_answers = ctx.outcome.end != MDNS_BROWSE_TIME_LIMIT;
  drop_resolvers(&ctx, daemon_answers);
  if (browser != nullptr && daemon_answers) avahi_service_browser_free(browser);
  if (ctx.client != nullptr) avahi_client_free(ctx.client);
  if (avahi_simple_poll != nullptr) {
    avahi_simple_poll_free(avahi_simple_poll);
    avahi_simple_poll = nullptr;
  }
  mdns_last_browse = ctx.outcome;
  return ctx.list;
}
