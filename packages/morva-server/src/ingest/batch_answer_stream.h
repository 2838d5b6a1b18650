// A batch answer sent while its batch still runs. Each element's pipeline
// quotes its pass's findings, and a pass re-reads every kept reference, so
// one 2 MiB batch can answer with hundreds of megabytes of distinct text;
// held whole, a few such posts at once would take the process down. Past
// what a batch may hold (kBatchAnswerHeldBytes) its answer goes out as the
// elements are done: the batch writes each element's text to the sink, the
// transport takes it from the body.
//
// A client that takes gets the whole answer however slowly it reads: once
// the sink holds all it may, the batch waits (`room`) until the transport
// takes it, holding no lock. Its answer is ended as any answer is: by its
// transport, once its client has taken nothing at all for the time limit on
// no progress, or where room is needed: the answer counts in the server's
// answer budget, and while its client does not take (base/take_progress.h)
// the wait has that budget, if past its limit, end the holders that do not
// take, those that took least first (this one among them). A client behind
// the batch is not one that takes nothing: curl at --limit-rate 300k takes
// 7 MB in its first second and then nothing its server sees for ten. When
// the server stops (no batch then waits, ingest/batch_runs.h) the answer
// ends cut (its client can tell it is not whole). Ended or cut, the batch
// runs on to its end, applied whole, its text dropped.
//
// Threads: the sink is written by the batch's coroutine, the body pulled by
// the transport; they may be on different threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channels/async.h"
#include "http/answer_budget.h"
#include "http/http_message.h"

namespace morva::server {

class BatchAnswerSink {
 public:
  virtual ~BatchAnswerSink() = default;
  // Appends `text` to what the body has yet to send.
  virtual void write(std::string_view text) = 0;
  // Appends the answer's last bytes; the body ends once they are sent.
  virtual void finish(std::string_view text) = 0;
  // The batch stopped short: the answer ends cut.
  virtual void cut() = 0;
  // Completes once the batch may write on: at once while the sink holds
  // less than it may, else when the transport took what it held, or once
  // the answer is cut or ended. Cuts it itself when `hurry` says so. `woken` is the batch's notifier,
  // the one the stream was made with.
  virtual boost::asio::awaitable<void> room(Notifier& woken, std::function<bool()> hurry) = 0;
};

struct BatchAnswerStream {
  std::shared_ptr<BatchAnswerSink> sink;
  std::shared_ptr<StreamBody> body;
};

// A stream that starts with `first` (the answer so far, the batch's
// `held_bytes` and one element beyond) and then holds at most `held_bytes`
// written since the transport last took what it held (and one write
// beyond, the batch waiting then): twice `held_bytes` is what its body
// counts as built. `woken` is told when the transport took what it held or
// dropped the body. `answers` is the server's answer budget (null: none).
BatchAnswerStream make_batch_answer_stream(std::string first, std::size_t held_bytes, std::shared_ptr<Waker> woken,
                                           std::shared_ptr<AnswerBudget> answers = nullptr);

}  // namespace morva::server
