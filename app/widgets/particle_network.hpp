#pragma once

// The moving dots of the sign-in pages' background and the lines between
// those close to each other, without GTK: the scaffold steps it from its
// frame clock and draws it with cairo.

#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace tandrel::app {

class ParticleNetwork {
 public:
  struct Settings {
    std::size_t count = 60;
    // Logical pixels per frame of 1/60 s.
    double maxSpeed = 0.25;
    double minSize = 1;
    double maxSize = 2.5;
    double lineWidth = 0.5;
    double lineDistance = 100;
  };
  struct Particle {
    double x, y, vx, vy, size;
  };

  explicit ParticleNetwork(Settings settings);
  ParticleNetwork() : ParticleNetwork(Settings{}) {}

  const Settings& settings() const { return settings_; }
  const std::vector<Particle>& particles() const { return particles_; }

  // The area the particles move in; they are scattered over the first one.
  void resize(double width, double height);
  // Moves every particle on by `frames` frames; they bounce off the edges.
  void step(double frames);
  // Each pair closer than the line distance, with its line's strength (1
  // for touching, 0 at the distance).
  void forEachLine(const std::function<void(const Particle&, const Particle&, double strength)>& line) const;

 private:
  Settings settings_;
  double width_ = 0;
  double height_ = 0;
  std::vector<Particle> particles_;
  // The look, not a secret: a fixed seed.
  std::mt19937 random_{60};
};

}  // namespace tandrel::app
