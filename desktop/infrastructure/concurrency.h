#pragma once
// The managed state that conversion commands receive. It carries no data: the fan-out limits of
// a conversion live with the conversion itself.

namespace tomeweave::infrastructure::concurrency {

class ConcurrencyController {};

}  // namespace tomeweave::infrastructure::concurrency
