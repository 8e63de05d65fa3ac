"""ipnet: generate, check, run and script whole virtual networks of ipnode processes."""
