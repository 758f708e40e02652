// thread_starts: makes the pipelines' thread starts fail, for the tests of what a
// pipeline does when it cannot start all its threads.
#pragma once

// After `starts` more successful starts, pipeline_thread_start fails with EAGAIN; a
// negative value (the default) never fails.
void pipeline_thread_fail_after(int starts);
