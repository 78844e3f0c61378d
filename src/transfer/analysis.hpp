#pragma once
// Copies the analysis form and every submission's cleaned analysis data.
