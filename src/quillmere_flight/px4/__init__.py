"""PX4 flight logs (ULog): what the log says about itself, the vehicle and
its flight, and the checks PX4 logs are judged by."""
