#pragma once
// Copies validation statuses from source submissions to the matching destination submissions.
